// Standard input and output on Linux: plain read(2) and write(2) on fds 0 and 1.
#include "platform/api/stdio.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/sim/errno_map.hpp"

namespace zarn::platform {

std::expected<std::size_t, OsError> read_stdin(std::span<char> out) {
  const std::size_t want = std::min<std::size_t>(out.size(), SSIZE_MAX);
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, out.data(), want);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(sim::os_error_from_errno(errno));
  }
}

std::expected<std::size_t, OsError> write_stdout(std::string_view bytes) {
  const std::size_t want = std::min<std::size_t>(bytes.size(), SSIZE_MAX);
  for (;;) {
    const ssize_t put = ::write(STDOUT_FILENO, bytes.data(), want);
    if (put >= 0) return static_cast<std::size_t>(put);
    // EPIPE (SIGPIPE is ignored) maps to ERROR_NO_DATA, as on Windows.
    if (errno != EINTR) return std::unexpected(sim::os_error_from_errno(errno));
  }
}

}  // namespace zarn::platform
