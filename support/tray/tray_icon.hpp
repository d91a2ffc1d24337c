#pragma once

// The tray icon's image: PNG data of a 32 x 32, 32-bit image, built into the program.

#include <cstdint>
#include <span>

namespace zarn::host {

std::span<const std::uint8_t> tray_icon_png();

}  // namespace zarn::host
