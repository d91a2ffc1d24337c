/*
 * Turns simulated sounds, tones and looping WAV recordings, into sample bytes in a stream's wave
 * format. read_wav parses a RIFF WAVE file into float samples. sample_layout checks a stream
 * format. render_sounds mixes the sounds as doubles and encodes them. When every sound repeats
 * exactly and the shared period is small enough, SoundRenderer renders that period once, plus one
 * packet of extra frames. render then copies from it, and view hands out a pointer into it.
 * Otherwise render renders on demand and view returns null.
 */
#include "platform/sim/sound.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <numeric>
#include <string_view>

#include "core/byte_order.hpp"

namespace zarn::platform::sim {
namespace {

// The bounds check comes first, so a tag past the end counts as absent; each char is compared by
// its byte value.
bool has_tag(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view tag) {
  return bytes.size() >= at + tag.size() &&
         std::equal(tag.begin(), tag.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// The has_ flags are kept apart from the spans because a chunk that is present may be empty.
struct WavChunks {
  std::span<const std::uint8_t> format;
  std::span<const std::uint8_t> data;
  bool has_format = false;
  bool has_data = false;
};

// Walks the chunks after the 12-byte RIFF header, each an 8-byte header (tag, then little-endian
// size) followed by its body; a later chunk with the same tag replaces an earlier one.
[[nodiscard]] core::Result<WavChunks> find_chunks(std::span<const std::uint8_t> bytes) {
  if (!has_tag(bytes, 0, "RIFF") || !has_tag(bytes, 8, "WAVE")) {
    return core::fail("is not a RIFF WAVE file");
  }
  WavChunks chunks;
  std::size_t at = 12;
  // A trailing header shorter than 8 bytes is ignored; at never passes bytes.size(), so this
  // subtraction cannot wrap.
  while (bytes.size() - at >= 8) {
    const std::size_t body = at + 8;
    std::size_t size = core::read_le32(bytes, at + 4);
    // Comparing against the remaining bytes, rather than adding body and size, keeps a huge size
    // from overflowing.
    if (size > bytes.size() - body) {
      // Writers that stop early leave a data chunk shorter than its header says.
      if (!has_tag(bytes, at, "data")) return core::fail("a chunk runs past the end of the file");
      size = bytes.size() - body;
    }
    if (has_tag(bytes, at, "fmt ")) {
      chunks.format = bytes.subspan(body, size);
      chunks.has_format = true;
    } else if (has_tag(bytes, at, "data")) {
      chunks.data = bytes.subspan(body, size);
      chunks.has_data = true;
    }
    // Bodies are padded to even length: a 5-byte chunk at 12 moves at to 20 + 5 + 1 = 26; the
    // clamp covers a missing pad byte at the end.
    at = std::min(bytes.size(), body + size + (size & 1));
  }
  // A format body shorter than 16 bytes, the size of a plain PCM format, is treated as missing.
  if (!chunks.has_format || chunks.format.size() < 16) return core::fail("has no format chunk");
  if (!chunks.has_data) return core::fail("has no data chunk");
  return chunks;
}

// The format tag, with an extensible format's sub-format turned into its plain tag.
std::uint16_t plain_tag(std::span<const std::uint8_t> format) {
  const std::uint16_t tag = core::read_le16(format, kWaveFormatTagAt);
  // A format too short to hold a sub-format, or with a sub-format that is neither PCM nor float,
  // keeps its raw tag.
  if (tag != kWaveFormatExtensible ||
      format.size() < kWaveFormatSubFormatAt + kSubFormatPcm.size()) {
    return tag;
  }
  const auto sub_format = format.subspan(kWaveFormatSubFormatAt, kSubFormatPcm.size());
  if (std::ranges::equal(sub_format, kSubFormatPcm)) return kWaveFormatPcm;
  if (std::ranges::equal(sub_format, kSubFormatIeeeFloat)) return kWaveFormatIeeeFloat;
  return tag;
}

// A whole number of hertz keeps the phase exact (and the tone exactly periodic).
std::optional<std::uint64_t> whole_hertz(const SimTone& tone) {
  // The negated test also rejects NaN. The upper bound keeps hertz times a value below the rate
  // (at most 2^32) under 2^62.
  if (!(tone.frequency >= 1 && tone.frequency <= 1e9) ||
      std::floor(tone.frequency) != tone.frequency)
    return std::nullopt;
  return static_cast<std::uint64_t>(tone.frequency);
}

// Works out the phase in cycles and calls sin only on 0..1, so large frame numbers cost no
// precision for whole-hertz tones.
double tone_sample(const SimTone& tone, std::uint64_t frame, std::uint32_t rate) {
  double phase = 0;  // in cycles, 0..1
  if (const auto hertz = whole_hertz(tone)) {
    // 440 Hz at frame 48100 of 48 kHz: (440 * 100) % 48000 = 44000, so the phase is 44000 / 48000
    // cycles.
    phase = static_cast<double>((*hertz * (frame % rate)) % rate) / rate;
  } else {
    // A fractional frequency is computed in floating point, so its error grows with the frame
    // number; only the fractional part of the cycle count is kept.
    const double cycles = tone.frequency * static_cast<double>(frame) / rate;
    phase = cycles - std::floor(cycles);
  }
  return tone.level * std::sin(2 * std::numbers::pi * phase);
}

// Adds `recording`, resampled to the stream's rate (linear interpolation), to `mix`.
void add_recording(const SimRecording& recording, const SampleLayout& layout, std::uint64_t first,
                   std::span<double> mix) {
  const std::size_t channels = layout.channels;
  const std::size_t source_channels = recording.channels;
  // Length is in source frames, and the modulo below needs at least one; read_wav never returns a
  // recording without one.
  const std::uint64_t length = recording.samples.size() / source_channels;
  const auto value = [&](std::uint64_t frame, std::size_t channel) -> double {
    const float* at = &recording.samples[frame * source_channels];
    if (source_channels == 1) return at[0];
    if (channels == 1) {  // a mono stream hears the average of the channels
      double sum = 0;
      for (std::size_t c = 0; c < source_channels; ++c) sum += at[c];
      return sum / static_cast<double>(source_channels);
    }
    // Otherwise stream channel c reads source channel c mod the source's channel count, so a
    // stereo source in a 4-channel stream gives L, R, L, R.
    return at[channel % source_channels];
  };
  const std::size_t frames = mix.size() / channels;
  for (std::size_t i = 0; i < frames; ++i) {
    // Stream frame f maps to source position f * source rate / stream rate. At 44.1 kHz into 48
    // kHz, frame 10 gives 441000: index 9, fraction 9000 / 48000 = 0.1875. Both the index and the
    // next frame wrap, so the recording loops and the last frame blends into the first.
    const std::uint64_t position = (first + i) * recording.rate;
    const std::uint64_t index = (position / layout.rate) % length;
    const std::uint64_t next = (index + 1) % length;
    const double fraction = static_cast<double>(position % layout.rate) / layout.rate;
    for (std::size_t c = 0; c < channels; ++c) {
      mix[i * channels + c] += value(index, c) * (1 - fraction) + value(next, c) * fraction;
    }
  }
}

void add_sound(const SimSound& sound, const SampleLayout& layout, std::uint64_t first,
               std::span<double> mix) {
  // A monostate sound matches neither branch and adds nothing.
  if (const auto* tone = std::get_if<SimTone>(&sound)) {
    const std::size_t frames = mix.size() / layout.channels;
    for (std::size_t i = 0; i < frames; ++i) {
      const double value = tone_sample(*tone, first + i, layout.rate);
      for (std::size_t c = 0; c < layout.channels; ++c) mix[i * layout.channels + c] += value;
    }
  } else if (const auto* recording = std::get_if<std::shared_ptr<const SimRecording>>(&sound)) {
    add_recording(**recording, layout, first, mix);
  }
}

// Rounds to a signed value, then keeps its two's-complement bits in the unsigned type: -1.0 at 16
// bits gives -32767, stored as 0x8001.
template <std::unsigned_integral T>
T scaled(double value, double full_scale) {
  using Signed = std::make_signed_t<T>;
  return static_cast<T>(static_cast<Signed>(std::lround(value * full_scale)));
}

void write_sample(double value, const SampleLayout& layout, std::span<std::uint8_t> out,
                  std::size_t at) {
  // The clamp keeps every integer result within its full scale, so a loud sum of sounds saturates
  // rather than wraps.
  value = std::clamp(value, -1.0, 1.0);
  if (layout.is_float) {
    if (layout.bits == 64) {
      core::write_le(out, at, std::bit_cast<std::uint64_t>(value));
    } else {
      core::write_le(out, at, std::bit_cast<std::uint32_t>(static_cast<float>(value)));
    }
    return;
  }
  switch (layout.bits) {
    case 8:  // unsigned, centred on 128
      // -1.0 gives 1, 0 gives 128 and 1.0 gives 255.
      out[at] = static_cast<std::uint8_t>(128 + std::lround(value * 127));
      break;
    case 16:
      core::write_le16(out, at, scaled<std::uint16_t>(value, 32767));
      break;
    case 24: {
      const std::uint32_t sample = scaled<std::uint32_t>(value, 8388607);
      // The low three bytes of the 32-bit pattern, least significant first, form the 24-bit
      // little-endian sample.
      for (std::size_t i = 0; i < 3; ++i)
        out[at + i] = static_cast<std::uint8_t>(sample >> (8 * i));
      break;
    }
    // Any other width, 32 among the layouts sample_layout accepts, is written as 32 bits.
    default:
      core::write_le32(out, at, scaled<std::uint32_t>(value, 2147483647));
  }
}

}  // namespace

// Accepts only 16-bit PCM or 32-bit float, plain or extensible. PCM is divided by 32768, so -32768
// gives exactly -1.0 and 32767 gives just under 1.
core::Result<std::shared_ptr<const SimRecording>> read_wav(std::span<const std::uint8_t> bytes) {
  auto chunks = find_chunks(bytes);
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  const auto format = chunks->format;
  const std::uint16_t tag = plain_tag(format);
  const std::uint16_t channels = core::read_le16(format, kWaveFormatChannelsAt);
  const std::uint32_t rate = core::read_le32(format, kWaveFormatRateAt);
  const std::uint16_t block_align = core::read_le16(format, kWaveFormatBlockAlignAt);
  const std::uint16_t bits = core::read_le16(format, kWaveFormatBitsAt);
  const bool pcm16 = tag == kWaveFormatPcm && bits == 16;
  const bool float32 = tag == kWaveFormatIeeeFloat && bits == 32;
  if (!pcm16 && !float32) return core::fail("is neither 16-bit PCM nor 32-bit float");
  // block_align must be exactly one frame, such as 4 for 16-bit stereo; the reads below step by
  // sample size and rely on it.
  if (channels == 0 || rate == 0 || block_align != channels * (bits / 8)) {
    return core::fail("has an inconsistent format");
  }
  // A trailing partial frame is dropped: 10 data bytes of 16-bit stereo give 2 frames, 4 samples.
  const std::size_t sample_count = chunks->data.size() / block_align * channels;
  if (sample_count == 0) return core::fail("has no samples");
  auto recording = std::make_shared<SimRecording>();
  recording->rate = rate;
  recording->channels = channels;
  recording->samples.reserve(sample_count);
  for (std::size_t i = 0; i < sample_count; ++i) {
    if (pcm16) {
      const auto sample = static_cast<std::int16_t>(core::read_le16(chunks->data, 2 * i));
      recording->samples.push_back(static_cast<float>(sample) / 32768.0f);
    } else {
      const float sample = std::bit_cast<float>(core::read_le32(chunks->data, 4 * i));
      // Non-finite floats become silence, so they cannot spread NaN or infinity through the mix.
      recording->samples.push_back(std::isfinite(sample) ? sample : 0.0f);
    }
  }
  return recording;
}

// Accepts PCM of 8 to 32 bits in whole bytes, or 32- or 64-bit float. Channels and rate must be
// non-zero and block_align exactly one frame; anything else gives nullopt.
std::optional<SampleLayout> sample_layout(const WaveFormatBytes& format) {
  if (format.size() < kWaveFormatExSize) return std::nullopt;
  SampleLayout layout;
  const std::uint16_t tag = plain_tag(format);
  layout.channels = core::read_le16(format, kWaveFormatChannelsAt);
  layout.rate = core::read_le32(format, kWaveFormatRateAt);
  layout.bits = core::read_le16(format, kWaveFormatBitsAt);
  layout.block_align = core::read_le16(format, kWaveFormatBlockAlignAt);
  layout.is_float = tag == kWaveFormatIeeeFloat;
  const bool known_bits = layout.is_float
                              ? (layout.bits == 32 || layout.bits == 64)
                              : (tag == kWaveFormatPcm &&
                                 (layout.bits % 8 == 0 && layout.bits >= 8 && layout.bits <= 32));
  if (!known_bits || layout.channels == 0 || layout.rate == 0 ||
      layout.block_align != layout.channels * (layout.bits / 8)) {
    return std::nullopt;
  }
  return layout;
}

// Counts the stream frames after which the sound's samples repeat exactly, or gives nullopt when
// they don't. A tone of h Hz at rate r repeats every r / gcd(h mod r, r) frames: 440 Hz at 48000
// gives 48000 / 40 = 1200. A remainder of zero gives 1.
std::optional<std::uint64_t> repeat_frames(const SimSound& sound, std::uint32_t rate) {
  if (std::holds_alternative<std::monostate>(sound)) return 1;
  if (const auto* tone = std::get_if<SimTone>(&sound)) {
    const auto hertz = whole_hertz(*tone);
    if (!hertz) return std::nullopt;
    return rate / std::gcd(*hertz % rate, std::uint64_t{rate});
  }
  // Stream frame f reads source position f x source rate / rate, modulo the length.
  const SimRecording& recording = *std::get<std::shared_ptr<const SimRecording>>(sound);
  const std::uint64_t length = recording.samples.size() / recording.channels;
  const std::uint64_t cycle = std::uint64_t{rate} * length;  // a whole loop, in rate units
  // A 100-frame recording at 44.1 kHz in a 48 kHz stream: the cycle is 4800000, the gcd with 44100
  // is 300, so it repeats every 16000 frames (147 loops).
  return cycle / std::gcd(std::uint64_t{recording.rate} % cycle, cycle);
}

SoundRenderer::SoundRenderer(std::vector<SimSound> sounds, const SampleLayout& layout)
    : sounds_(std::move(sounds)), layout_(layout) {
  // The shared period is the lcm of every sound's repeat length. Returning early leaves
  // period_frames_ unset, and render and view treat zero as no cache. That happens when a sound
  // has no exact period or the period's bytes would pass kMaxPeriodBytes.
  std::uint64_t period = 1;
  for (const SimSound& sound : sounds_) {
    const auto frames = repeat_frames(sound, layout_.rate);
    if (!frames) return;
    period = std::lcm(period, *frames);
    if (period > kMaxPeriodBytes / layout_.block_align) return;
  }
  period_frames_ = period;
  // The sum repeats exactly, so the frames after the period are its start again.
  constexpr std::uint32_t kPacketsPerSecond = 100;
  // One packet of extra frames past the period, rate / 100 rounded up (480 at 48 kHz, 441 at 44.1
  // kHz), lets view return one contiguous run for a packet that starts near the period's end.
  rendered_frames_ = period + (layout_.rate + kPacketsPerSecond - 1) / kPacketsPerSecond;
  period_.resize(rendered_frames_ * layout_.block_align);
  render_sounds(sounds_, layout_, 0, static_cast<std::uint32_t>(rendered_frames_), period_);
}

// Copies from the cached period in runs, wrapping to its start. With a 1200-frame period, a
// 480-frame request at 1100 copies 100 frames from offset 1100, then 380 from offset 0.
void SoundRenderer::render(std::uint64_t first, std::uint32_t frames,
                           std::span<std::uint8_t> out) const {
  if (period_frames_ == 0) {
    render_sounds(sounds_, layout_, first, frames, out);
    return;
  }
  const std::size_t block = layout_.block_align;
  std::uint64_t at = first % period_frames_;
  for (std::size_t done = 0; done < frames;) {
    const std::size_t run = std::min<std::uint64_t>(frames - done, period_frames_ - at);
    std::copy_n(period_.begin() + static_cast<std::ptrdiff_t>(at * block), run * block,
                out.begin() + static_cast<std::ptrdiff_t>(done * block));
    done += run;
    at = 0;
  }
}

// Returns a pointer into the cache only when the frames fit in rendered_frames_ from the wrapped
// start. With period 1200 plus 480 extra, any 480-frame packet fits, since 1199 + 480 <= 1680.
const std::uint8_t* SoundRenderer::view(std::uint64_t first, std::uint32_t frames) const {
  if (period_frames_ == 0) return nullptr;
  const std::uint64_t at = first % period_frames_;
  if (frames > rendered_frames_ - at) return nullptr;
  return period_.data() + at * layout_.block_align;
}

// Sums the sounds as doubles before a single clamp and conversion per sample. out must hold frames
// * channels * bits / 8 bytes.
void render_sounds(std::span<const SimSound> sounds, const SampleLayout& layout,
                   std::uint64_t first, std::uint32_t frames, std::span<std::uint8_t> out) {
  std::vector<double> mix(static_cast<std::size_t>(frames) * layout.channels, 0.0);
  for (const SimSound& sound : sounds) add_sound(sound, layout, first, mix);
  const std::size_t bytes_per_sample = layout.bits / 8;
  for (std::size_t i = 0; i < mix.size(); ++i) {
    write_sample(mix[i], layout, out, i * bytes_per_sample);
  }
}

}  // namespace zarn::platform::sim
