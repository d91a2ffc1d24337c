/*
 * Reads one variable with getenv and returns its bytes three ways: the exact text only when they
 * are valid UTF-8, a lossy text always, and a path.
 */
#include "platform/api/env.hpp"

#include <cstdlib>
#include <string>

#include "core/text.hpp"

namespace zarn::platform {

std::optional<core::OsString> read_env_var(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  const std::string bytes(value);
  core::OsString out;
  if (core::is_valid_utf8(bytes)) out.utf8 = bytes;
  out.lossy = core::utf8_lossy(bytes);
  out.path = std::filesystem::path(bytes);
  return out;
}

}  // namespace zarn::platform
