#include "platform/api/env.hpp"

namespace zarn::platform {
namespace {

// Neither operating system can store a variable under such a name; asking for one
// could find another variable (Windows reads up to the NUL) or a table entry.
bool can_name_a_variable(std::string_view name) {
  return !name.empty() && name.find('\0') == std::string_view::npos &&
         name.find('=') == std::string_view::npos;
}

}  // namespace

std::optional<core::OsString> env_var(std::string_view name) {
  if (!can_name_a_variable(name)) return std::nullopt;
  return read_env_var(name);
}

std::optional<std::string> env_text(std::string_view name) {
  auto value = env_var(name);
  if (!value) return std::nullopt;
  return std::move(value->utf8);
}

}  // namespace zarn::platform
