#pragma once

// What a capture stream delivers, and its conversion to 16 kHz mono 16-bit samples.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio_frame.hpp"
#include "core/pcm.hpp"

namespace zarn::audio {

// The sample container of a stream.
enum class SampleFormat : std::uint8_t {
  I16 = 0,  // 2 bytes, signed little-endian
  I24 = 1,  // 3 bytes, signed little-endian
  I32 = 2,  // 4 bytes, signed little-endian
  F32 = 3,  // 4 bytes, IEEE float
};

std::string_view to_string(SampleFormat format);
std::size_t bytes_per_sample(SampleFormat format);

// What a stream delivers. Rate and channels are never 0 (opening a stream refuses that).
struct SampleLayout {
  std::uint32_t rate = 0;  // frames per second
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::I16;

  std::size_t bytes_per_frame() const { return channels * bytes_per_sample(format); }
  friend bool operator==(const SampleLayout&, const SampleLayout&) = default;
};

// "SampleLayout { rate: 48000, channels: 2, format: F32 }", for log fields.
std::string debug_text(const SampleLayout& layout);

// Per-stream conversion state, owned by the capture thread; the scratch sequences are
// reused for every packet.
class Converter {
 public:
  // Resamples only when the layout's rate is not core::kPipelineSampleRate.
  explicit Converter(SampleLayout layout);

  const SampleLayout& layout() const { return layout_; }
  bool resamples() const { return resampler_.has_value(); }

 private:
  friend void convert_packet(Converter&, std::span<const std::uint8_t>, std::vector<std::int16_t>&);
  friend void convert_silence(Converter&, std::uint32_t, std::vector<std::int16_t>&);
  void emit(std::vector<std::int16_t>& out);

  SampleLayout layout_;
  std::vector<std::int16_t> mono_;
  std::vector<std::int16_t> interleaved_;  // I16 samples read from the packet bytes
  std::vector<float> floats_;
  std::optional<core::Resampler> resampler_;
};

// Appends the 16 kHz mono rendering of a packet's bytes (frame count x bytes per frame).
// Trailing bytes that make no whole sample are ignored.
void convert_packet(Converter& converter, std::span<const std::uint8_t> bytes,
                    std::vector<std::int16_t>& out);

// Appends the 16 kHz rendering of `frames` silent frames; the resampler runs on through
// the silence.
void convert_silence(Converter& converter, std::uint32_t frames, std::vector<std::int16_t>& out);

}  // namespace zarn::audio
