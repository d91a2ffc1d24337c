#pragma once

// What a simulated capture endpoint or process plays in a real-time world (a machine
// file's "plays"), and its samples in a stream's format.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "platform/api/wave_format.hpp"

namespace zarn::platform::sim {

// A sine wave.
struct SimTone {
  double frequency = 0;  // Hz
  double level = 0;      // linear amplitude, 0..1
};

// The samples of a WAV file, played in a loop.
struct SimRecording {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::vector<float> samples;  // interleaved, full scale -1..1; never empty
};

// Nothing (silence), a tone or a recording.
using SimSound = std::variant<std::monostate, SimTone, std::shared_ptr<const SimRecording>>;

// Reads a RIFF WAVE file: 16-bit PCM or 32-bit float (plain or extensible), any rate and
// channel count, with at least one frame.
[[nodiscard]] core::Result<std::shared_ptr<const SimRecording>> read_wav(
    std::span<const std::uint8_t> bytes);

// How a stream's samples are laid out, read from its format.
struct SampleLayout {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;  // per sample: 8, 16, 24 or 32 for PCM; 32 or 64 for float
  bool is_float = false;
  std::uint16_t block_align = 0;
};

// None for a format whose samples the simulation cannot write.
std::optional<SampleLayout> sample_layout(const WaveFormatBytes& format);

// Writes frames [first, first + frames) of the sum of `sounds`, at the stream's rate and
// clipped to full scale, into `out` (frames x block align bytes).
void render_sounds(std::span<const SimSound> sounds, const SampleLayout& layout,
                   std::uint64_t first, std::uint32_t frames, std::span<std::uint8_t> out);

// The frames after which `sound` repeats exactly at `rate` (1 for silence); none when it
// does not (a tone of a fractional frequency).
std::optional<std::uint64_t> repeat_frames(const SimSound& sound, std::uint32_t rate);

// `render_sounds` for one stream: the sum repeats, so one period of it is rendered once
// (when it is at most kMaxPeriodBytes), with 10 ms more after it, and packets are copied
// from it or, up to 10 ms long, are views of it.
class SoundRenderer {
 public:
  // The largest period rendered ahead (1 MiB, about 2.7 s of 48 kHz float stereo); a
  // longer one is rendered packet by packet instead of held in memory.
  static constexpr std::size_t kMaxPeriodBytes = 1 << 20;

  SoundRenderer(std::vector<SimSound> sounds, const SampleLayout& layout);

  // As render_sounds(sounds, layout, first, frames, out).
  void render(std::uint64_t first, std::uint32_t frames, std::span<std::uint8_t> out) const;
  // The bytes render(first, frames, ...) would write, in the rendered period (valid as
  // long as the renderer): always for at most 10 ms of frames of a repeating sum; null
  // when they are not there.
  const std::uint8_t* view(std::uint64_t first, std::uint32_t frames) const;

 private:
  std::vector<SimSound> sounds_;
  SampleLayout layout_;
  std::uint64_t period_frames_ = 0;    // 0: rendered packet by packet
  std::uint64_t rendered_frames_ = 0;  // in `period_`: the period and 10 ms more
  std::vector<std::uint8_t> period_;
};

}  // namespace zarn::platform::sim
