#pragma once

// Reading a device's mix format (a WAVEFORMATEX, possibly the head of a
// WAVEFORMATEXTENSIBLE) as the `SampleLayout` a capture stream delivers, and the 16 kHz
// PCM format that capture clients ask the engine to convert to.

#include <cstdint>
#include <span>

#include "audio/convert.hpp"
#include "core/error.hpp"
#include "platform/api/wave_format.hpp"

namespace zarn::audio {

// PCM, 1 channel, core::kPipelineSampleRate (16000 Hz), 32000 bytes per second, block
// align 2, 16 bits, no extension.
platform::WaveFormatBytes contract_pcm_format();

// The layout of a WAVEFORMATEX given as the platform lays it out (18 bytes and cbSize
// more). Errors:
//   "unsupported sample container: float=<true|false> bits=<n>"
//   "WAVEFORMATEXTENSIBLE with short cbSize <n>"
//   "unsupported WAVEFORMATEXTENSIBLE sub-format <GUID>"
//   "unsupported wFormatTag <tag>"
//   "degenerate mix format" (0 channels or rate 0, or fewer bytes than a WAVEFORMATEX)
// An extensible format counts its container size (wBitsPerSample), not its valid bits.
[[nodiscard]] core::Result<SampleLayout> parse_mix_format(std::span<const std::uint8_t> format);

}  // namespace zarn::audio
