/*
 * Writes text to C streams. write_all reports a short write or a failed flush as an Io error
 * carrying strerror(errno), while write_line_to_stderr ignores every failure.
 */
#include "core/output.hpp"

#include <cerrno>
#include <cstring>

namespace zarn::core {

core::Result<void> write_all(std::FILE* out, std::string_view text) {
  // An empty text skips fwrite but is still flushed.
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
    return core::fail(std::string("failed to write to standard output: ") + std::strerror(errno),
                      core::ErrorKind::Io);
  }
  if (std::fflush(out) != 0) {
    return core::fail(std::string("failed to write to standard output: ") + std::strerror(errno),
                      core::ErrorKind::Io);
  }
  return {};
}

void write_line_to_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace zarn::core
