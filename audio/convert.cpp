/*
 * Turns packet bytes of any SampleFormat into mono 16-bit samples in the converter's mono_
 * scratch, then emit either resamples them to the pipeline rate or appends them as they are. I16
 * is downmixed as integers. I24 and I32 are scaled to floats and share F32's float downmix.
 * Silence is fed as zero mono samples through the same emit, so the resampler's state carries on
 * across it.
 */
#include "audio/convert.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "core/byte_order.hpp"

namespace zarn::audio {
namespace {

// Packet bytes are copied straight into native samples; both builds run little-endian.
static_assert(std::endian::native == std::endian::little);

// 2^-31 maps the signed 32-bit range onto [-1, 1): INT32_MIN becomes exactly -1.0 and 2^30 becomes
// 0.5.
constexpr float kInt32Scale = 0x1p-31f;

}  // namespace

std::string_view to_string(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I24:
      return "I24";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::F32:
      return "F32";
  }
  // Reached only for a value outside the enumerators, such as a byte cast to SampleFormat.
  return "?";
}

std::size_t bytes_per_sample(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16:
      return 2;
    case SampleFormat::I24:
      return 3;
    case SampleFormat::I32:
    case SampleFormat::F32:
      return 4;
  }
  // Reached only for a value outside the enumerators.
  return 0;
}

std::string debug_text(const SampleLayout& layout) {
  return fmt::format("SampleLayout {{ rate: {}, channels: {}, format: {} }}", layout.rate,
                     layout.channels, to_string(layout.format));
}

Converter::Converter(SampleLayout layout) : layout_(layout) {
  // Built only when the rates differ, for example 48000 to 16000; at 16000 emit copies mono_
  // unchanged.
  if (layout.rate != core::kPipelineSampleRate)
    resampler_.emplace(layout.rate, core::kPipelineSampleRate);
}

void Converter::emit(std::vector<std::int16_t>& out) {
  if (resampler_) {
    resampler_->process(mono_, out);
  } else {
    out.insert(out.end(), mono_.begin(), mono_.end());
  }
}

void convert_packet(Converter& converter, std::span<const std::uint8_t> bytes,
                    std::vector<std::int16_t>& out) {
  // mono_ is reused for every packet; clearing it keeps its capacity, so steady streaming does not
  // allocate.
  converter.mono_.clear();
  const std::size_t channels = converter.layout_.channels;
  auto& floats = converter.floats_;
  switch (converter.layout_.format) {
    case SampleFormat::I16: {
      auto& samples = converter.interleaved_;
      // bytes.size() / 2 rounds down, so an odd trailing byte is dropped; the memcpy is skipped
      // when there is no whole sample to copy.
      samples.resize(bytes.size() / 2);
      if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
      core::downmix_i16_to_mono(samples, channels, converter.mono_);
      break;
    }
    case SampleFormat::I24: {
      floats.resize(bytes.size() / 3);
      for (std::size_t i = 0; i < floats.size(); ++i) {
        // The 24 bits go to the top of a 32-bit word, which keeps their sign.
        const std::uint32_t bits = core::read_le24(bytes, 3 * i) << 8;
        floats[i] = static_cast<float>(static_cast<std::int32_t>(bits)) * kInt32Scale;
      }
      core::downmix_f32_to_mono_i16(floats, channels, converter.mono_);
      break;
    }
    case SampleFormat::I32: {
      floats.resize(bytes.size() / 4);
      const std::uint8_t* src = bytes.data();
      for (float& sample : floats) {
        std::int32_t value = 0;
        // memcpy reads from a byte pointer that need not be aligned for int32, and the
        // little-endian assertion above makes the bytes' value correct.
        std::memcpy(&value, src, 4);
        sample = static_cast<float>(value) * kInt32Scale;
        src += 4;
      }
      core::downmix_f32_to_mono_i16(floats, channels, converter.mono_);
      break;
    }
    case SampleFormat::F32: {
      floats.resize(bytes.size() / 4);
      if (!floats.empty()) std::memcpy(floats.data(), bytes.data(), floats.size() * 4);
      core::downmix_f32_to_mono_i16(floats, channels, converter.mono_);
      break;
    }
  }
  // emit appends to out and never clears it, so callers can collect several packets in one vector.
  converter.emit(out);
}

void convert_silence(Converter& converter, std::uint32_t frames, std::vector<std::int16_t>& out) {
  // Silence is already mono, so the channel count plays no part: `frames` zeros go to emit.
  converter.mono_.assign(frames, 0);
  converter.emit(out);
}

}  // namespace zarn::audio
