#pragma once

// The capture's two channels and a pair of values, one per channel.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zarn::host {

// The two channels; the index is the audio frame's source byte.
enum class SourceChannel : std::uint8_t { Mic = 0, System = 1 };
inline constexpr std::array<SourceChannel, 2> kSourceChannels = {SourceChannel::Mic,
                                                                 SourceChannel::System};
// "Mic" or "System".
std::string_view to_string(SourceChannel channel);

// One value per channel, indexed by the channel: `stages[SourceChannel::Mic]`.
template <class T>
struct PerChannel {
  std::array<T, 2> values{};

  T& operator[](SourceChannel channel) { return values[static_cast<std::size_t>(channel)]; }
  const T& operator[](SourceChannel channel) const {
    return values[static_cast<std::size_t>(channel)];
  }
  auto begin() { return values.begin(); }
  auto end() { return values.end(); }
  auto begin() const { return values.begin(); }
  auto end() const { return values.end(); }
};

}  // namespace zarn::host
