#pragma once

// Finding the route for one host: the environment first, then the Windows settings.

#include <string_view>

#include "connection/connect/route.hpp"

namespace zarn::host::connect {

// The route for a host (lower case). Blocking (WPAD detection can take seconds): run it
// on the blocking pool. Never fails; every problem ends in `Direct`, logged.
ConnectRoute discover_proxy(std::string_view host);

}  // namespace zarn::host::connect
