#pragma once

#include <cstddef>
#include <span>

namespace zarn::platform {

// Fills the buffer from the operating system's random source (getrandom,
// BCryptGenRandom). Never fails: the process aborts if the source is unusable.
void fill_random(std::span<std::byte> out);

}  // namespace zarn::platform
