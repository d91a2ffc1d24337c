#pragma once

// What the command line and the tray read the same way for a support ZIP.

#include <optional>
#include <string>

namespace zarn::host::support_zip {

// COMPUTERNAME; "unknown" when it is unset or not valid Unicode (an empty value stays empty).
std::string bundle_machine_name();

// The Windows build number in decimal; none when it cannot be read.
std::optional<std::string> windows_build_text();

}  // namespace zarn::host::support_zip
