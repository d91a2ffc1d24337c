#pragma once

// The product's version: what `--version` prints, what the host reports to the page and
// the server, and what the diagnostics report and the support ZIP record.

#include <string_view>

namespace zarn::core {

inline constexpr std::string_view kProductVersion = "0.5.0";

}  // namespace zarn::core
