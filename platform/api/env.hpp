#pragma once

#include <optional>
#include <string_view>

#include "core/os_string.hpp"

namespace zarn::platform {

// The value of an environment variable of this process, or none when unset or when
// `name` cannot name a variable (empty, or holding NUL or "=").
std::optional<core::OsString> env_var(std::string_view name);

// The value when it is set and valid Unicode; an invalid value counts as unset.
std::optional<std::string> env_text(std::string_view name);

// The platform's read of one variable: its value (set but empty is not unset), or none
// when unset. Requires a name that `env_var` accepts; call `env_var` instead.
std::optional<core::OsString> read_env_var(std::string_view name);

}  // namespace zarn::platform
