#include "platform/api/env.hpp"

#include <cstdlib>
#include <string>

#include "core/text.hpp"

namespace zarn::platform {

std::optional<core::OsString> env_var(std::string_view name) {
  // A name holding NUL or "=" cannot name a variable.
  if (name.empty() || name.find('\0') != std::string_view::npos ||
      name.find('=') != std::string_view::npos) {
    return std::nullopt;
  }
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
