#pragma once

// Operations on 16-bit PCM shared by the capture pipeline and the session: sample-rate
// conversion, downmixing to mono and muting. None of them blocks, locks or does I/O;
// each works on state its caller owns, and only the caller's output sequence grows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zarn::core {

// Linear-interpolation sample-rate converter for one mono stream. Successive calls of
// `process` treat their inputs as one continuous stream. There is no low-pass filter:
// 48000 -> 16000 keeps every third sample.
class Resampler {
 public:
  // Both rates must be non-zero; a zero rate is a programming error and throws
  // std::logic_error("sample rates must be non-zero").
  Resampler(std::uint64_t source_rate, std::uint64_t target_rate);

  // Appends the converted samples of `input` to `out` (existing contents are kept).
  void process(std::span<const std::int16_t> input, std::vector<std::int16_t>& out);

  std::uint64_t source_rate() const { return source_rate_; }
  std::uint64_t target_rate() const { return target_rate_; }
  // The read position, in 1/target_rate of an input sample, relative to the first sample
  // of the next call's virtual input (the previous call's last sample, then its input).
  std::uint64_t position() const { return position_; }
  // The last sample of the previous call; absent before the first call.
  std::optional<std::int16_t> last_sample() const { return last_sample_; }

 private:
  std::uint64_t source_rate_;
  std::uint64_t target_rate_;
  std::uint64_t position_ = 0;
  std::optional<std::int16_t> last_sample_;
};

// Appends one 16-bit sample per whole frame of interleaved float samples (nominal range
// -1.0..1.0): the frame's mean, clamped to -1.0..1.0, scaled by 32767 and rounded half
// away from zero. A frame whose mean is NaN gives 0. With 0 channels nothing is
// appended; a trailing partial frame is ignored.
void downmix_f32_to_mono_i16(std::span<const float> interleaved, std::size_t channels,
                             std::vector<std::int16_t>& out);

// Appends one sample per whole frame of interleaved 16-bit samples: the frame's mean,
// rounded half away from zero. With 0 channels (or more than 2^31 - 1) nothing is
// appended; a trailing partial frame is ignored. One channel copies the input.
void downmix_i16_to_mono(std::span<const std::int16_t> interleaved, std::size_t channels,
                         std::vector<std::int16_t>& out);

// Sets every sample to 0 when `muted`; leaves them untouched otherwise.
void zero_if_muted(bool muted, std::span<std::int16_t> samples);

}  // namespace zarn::core
