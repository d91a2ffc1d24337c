#pragma once

// The route the user's Windows proxy settings give: a WPAD/PAC answer when automatic
// detection or a configuration script is set, otherwise the static proxy and bypass list.

#include <optional>
#include <string>
#include <string_view>

#include "connection/connect/route.hpp"

namespace zarn::host::connect {

// A WinHTTP text as the program uses it: none when absent, not valid UTF-16, or blank.
std::optional<std::string> take_winhttp_string(const std::optional<std::u16string>& text);

// The route of the Windows settings for a host (lower case). Never fails: unreadable
// settings give `Direct` (logged).
ConnectRoute platform_proxy(std::string_view host);

}  // namespace zarn::host::connect
