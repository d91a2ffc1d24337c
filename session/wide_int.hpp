#pragma once

// Arithmetic on playout positions. The records carry positions as core::Int128 (sums of
// 64-bit sample counts that may pass 64 bits); the playout and lateness code compute
// with the compiler's native 128-bit integer and convert at the edges.

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/audio_frame.hpp"

namespace zarn::host {

__extension__ using I128 = __int128;
__extension__ using U128 = unsigned __int128;

inline I128 wide(core::Int128 value) {
  return static_cast<I128>((static_cast<U128>(static_cast<std::uint64_t>(value.high())) << 64) |
                           value.low());
}

inline core::Int128 narrow(I128 value) {
  const auto bits = static_cast<U128>(value);
  return core::Int128::from_parts(static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 64)),
                                  static_cast<std::uint64_t>(bits));
}

// The value clamped to the unsigned 64-bit range.
inline std::uint64_t clamp_u64(I128 value) {
  return static_cast<std::uint64_t>(
      std::clamp<I128>(value, 0, static_cast<I128>(std::numeric_limits<std::uint64_t>::max())));
}

}  // namespace zarn::host
