#include "core/pcm.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>

namespace zarn::core {
namespace {

__extension__ using U128 = unsigned __int128;

constexpr std::int32_t kSignBit = std::numeric_limits<std::int32_t>::min();

// Rounds half away from zero and clamps to the 16-bit range. `x` must be finite and
// well inside the 64-bit range. Exact: x - trunc(x) has no rounding error, unlike
// trunc(x + 0.5), which rounds 0.49999999999999994 up.
inline std::int16_t round_to_i16(double x) {
  std::int64_t whole = static_cast<std::int64_t>(x);
  const double rest = x - static_cast<double>(whole);
  whole += static_cast<std::int64_t>(rest >= 0.5) - static_cast<std::int64_t>(rest <= -0.5);
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(whole, -32768, 32767));
}

// One float frame mean to a 16-bit sample: clamped to -1..1, scaled by 32767 in float and
// rounded half away from zero, so the result lies in -32767..32767. NaN becomes 0
// (converting it would be undefined).
//
// The clamp works on the bits (the magnitude of a float orders like its bit pattern), and
// comparisons only feed integer arithmetic: that keeps the loops free of branches, so the
// compiler vectorises them without relaxing any floating-point semantics.
inline std::int16_t mean_to_i16(float mean) {
  constexpr std::int32_t kOne = 0x3F800000;       // 1.0f
  constexpr std::int32_t kInfinity = 0x7F800000;  // above it: NaN
  const auto bits = std::bit_cast<std::int32_t>(mean);
  std::int32_t magnitude = bits & 0x7FFFFFFF;
  magnitude = magnitude > kInfinity ? 0 : magnitude;
  magnitude = magnitude > kOne ? kOne : magnitude;
  const float clamped = std::bit_cast<float>((bits & kSignBit) | magnitude);
  const float scaled = clamped * 32767.0f;
  std::int32_t whole = static_cast<std::int32_t>(scaled);
  const float rest = scaled - static_cast<float>(whole);  // exact
  whole += static_cast<std::int32_t>(rest >= 0.5f) - static_cast<std::int32_t>(rest <= -0.5f);
  return static_cast<std::int16_t>(whole);
}

// Appends `count` default samples and returns where they start.
inline std::int16_t* grow(std::vector<std::int16_t>& out, std::size_t count) {
  const std::size_t old_size = out.size();
  out.resize(old_size + count);  // geometric growth: repeated appends stay linear
  return out.data() + old_size;
}

}  // namespace

Resampler::Resampler(std::uint64_t source_rate, std::uint64_t target_rate)
    : source_rate_(source_rate), target_rate_(target_rate) {
  if (source_rate == 0 || target_rate == 0) {
    throw std::logic_error("sample rates must be non-zero");
  }
}

void Resampler::process(std::span<const std::int16_t> input, std::vector<std::int16_t>& out) {
  if (input.empty()) return;
  if (source_rate_ == target_rate_) {
    out.insert(out.end(), input.begin(), input.end());
    return;
  }

  // The virtual input is the previous call's last sample (when there is one) followed by
  // this input; `prefix` is 1 when that sample is present.
  const std::uint64_t prefix = last_sample_.has_value() ? 1 : 0;
  const std::uint64_t length = input.size() + prefix;  // L
  const auto at = [&](std::uint64_t index) -> std::int16_t {
    if (prefix != 0) return index == 0 ? *last_sample_ : input[index - 1];
    return input[index];
  };

  // Output k reads at position + k * source; it is produced while its whole index is
  // below L - 1, so the count is ceil(((L - 1) * target - position) / source).
  const U128 end = static_cast<U128>(length - 1) * target_rate_;
  std::uint64_t count = 0;
  if (end > position_) {
    count = static_cast<std::uint64_t>((end - position_ + source_rate_ - 1) / source_rate_);
  }

  std::int16_t* dst = grow(out, count);
  std::uint64_t index = position_ / target_rate_;
  std::uint64_t fraction = position_ % target_rate_;
  const std::uint64_t step_whole = source_rate_ / target_rate_;
  const std::uint64_t step_fraction = source_rate_ % target_rate_;
  const double target = static_cast<double>(target_rate_);
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::int16_t a = at(index);
    if (fraction == 0) {
      dst[k] = a;  // a + (b - a) * 0 is a
    } else {
      const std::int16_t b = at(index + 1);
      const double f = static_cast<double>(fraction) / target;
      dst[k] = round_to_i16(a + (b - a) * f);
    }
    index += step_whole;
    fraction += step_fraction;
    if (fraction >= target_rate_) {
      fraction -= target_rate_;
      ++index;
    }
  }

  // Make the input's last sample index 0 of the next call's virtual input.
  position_ = (index - (length - 1)) * target_rate_ + fraction;
  last_sample_ = input.back();
}

void downmix_f32_to_mono_i16(std::span<const float> interleaved, std::size_t channels,
                             std::vector<std::int16_t>& out) {
  if (channels == 0) return;
  const std::size_t frames = interleaved.size() / channels;
  std::int16_t* dst = grow(out, frames);
  const float* src = interleaved.data();
  // Summing starts from -0.0, the identity of float addition, so the one- and two-channel
  // paths give the same bits as the general one.
  if (channels == 1) {
    for (std::size_t k = 0; k < frames; ++k) dst[k] = mean_to_i16(src[k]);
  } else if (channels == 2) {
    for (std::size_t k = 0; k < frames; ++k) {
      dst[k] = mean_to_i16((src[2 * k] + src[2 * k + 1]) / 2.0f);
    }
  } else {
    const float divisor = static_cast<float>(channels);
    for (std::size_t k = 0; k < frames; ++k) {
      float sum = -0.0f;
      for (std::size_t c = 0; c < channels; ++c) sum += src[k * channels + c];
      dst[k] = mean_to_i16(sum / divisor);
    }
  }
}

void downmix_i16_to_mono(std::span<const std::int16_t> interleaved, std::size_t channels,
                         std::vector<std::int16_t>& out) {
  if (channels == 0 ||
      channels > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return;
  }
  const std::size_t frames = interleaved.size() / channels;
  if (channels == 1) {
    out.insert(out.end(), interleaved.begin(), interleaved.end());
    return;
  }
  std::int16_t* dst = grow(out, frames);
  const std::int16_t* src = interleaved.data();
  const auto divisor = static_cast<std::int64_t>(channels);
  for (std::size_t k = 0; k < frames; ++k) {
    // 64-bit so that no channel count can overflow the sum.
    std::int64_t sum = 0;
    for (std::size_t c = 0; c < channels; ++c) sum += src[k * channels + c];
    std::int64_t quotient = sum / divisor;  // truncated toward zero
    const std::int64_t remainder = sum % divisor;
    const std::int64_t magnitude = remainder < 0 ? -remainder : remainder;
    if (2 * magnitude >= divisor) quotient += sum < 0 ? -1 : 1;
    dst[k] = static_cast<std::int16_t>(quotient);
  }
}

[[gnu::hot]] void zero_if_muted(bool muted, std::span<std::int16_t> samples) {
  if (muted) std::fill(samples.begin(), samples.end(), std::int16_t{0});
}

}  // namespace zarn::core
