#pragma once

#include <cstddef>
#include <span>

#include "core/uuid.hpp"

namespace zarn::platform {

// Fills the buffer from the operating system's random source (getrandom,
// BCryptGenRandom). Never fails: the process aborts if the source is unusable.
void fill_random(std::span<std::byte> out);

// A version-4 UUID from the operating system's random source.
core::Uuid random_uuid();

}  // namespace zarn::platform
