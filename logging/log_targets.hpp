#pragma once

// Log targets written from more than one layer.

#include <string_view>

namespace zarn::host {

// The session engine's target; the diagnostics job the session starts logs under it too.
inline constexpr std::string_view kSessionLogTarget = "tavrel_host::session";

}  // namespace zarn::host
