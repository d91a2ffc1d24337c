#pragma once

#include <optional>
#include <string_view>

#include "core/os_string.hpp"

namespace zarn::platform {

// The value of an environment variable of this process, or none when unset.
std::optional<core::OsString> env_var(std::string_view name);

// The value when it is set and valid Unicode; an invalid value counts as unset.
std::optional<std::string> env_text(std::string_view name);

}  // namespace zarn::platform
