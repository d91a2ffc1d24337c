#include "platform/api/env.hpp"

namespace zarn::platform {

std::optional<std::string> env_text(std::string_view name) {
  auto value = env_var(name);
  if (!value) return std::nullopt;
  return std::move(value->utf8);
}

}  // namespace zarn::platform
