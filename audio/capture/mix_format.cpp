/*
 * Turns the raw bytes of a device mix format into a SampleLayout, and builds the fixed 16 kHz mono
 * PCM format that capture asks the engine for. parse_mix_format reads the tag, channels, rate and
 * bits as little-endian fields at fixed offsets. It decides whether samples are float from the tag
 * or, for an extensible format, from its sub-format GUID, and container then maps float-ness and
 * bit width to a SampleFormat. guid_text only formats an unrecognised sub-format for the error
 * message.
 */
#include "audio/capture/mix_format.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/byte_order.hpp"

namespace zarn::audio {
namespace {

// "00000003-0000-0010-8000-00AA00389B71".
std::string guid_text(std::span<const std::uint8_t> guid) {
  // The first field is read as a little-endian 32-bit value and the next two as 16-bit values, so
  // their bytes print reversed (bytes 01 02 03 04 print as 04030201). The last eight bytes print
  // in stored order.
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     core::read_le32(guid, 0), core::read_le16(guid, 4), core::read_le16(guid, 6),
                     guid[8], guid[9], guid[10], guid[11], guid[12], guid[13], guid[14], guid[15]);
}

// Only 32-bit float and 16, 24 or 32-bit integer containers pass. Anything else, such as 8-bit PCM
// or 24-bit float, fails with both inputs in the message.
[[nodiscard]] core::Result<SampleFormat> container(bool is_float, std::uint16_t bits) {
  if (is_float && bits == 32) return SampleFormat::F32;
  if (!is_float) {
    switch (bits) {
      case 16:
        return SampleFormat::I16;
      case 24:
        return SampleFormat::I24;
      case 32:
        return SampleFormat::I32;
      default:
        break;
    }
  }
  return core::fail(fmt::format("unsupported sample container: float={} bits={}", is_float, bits));
}

}  // namespace

platform::WaveFormatBytes contract_pcm_format() {
  return platform::wave_format(platform::kWaveFormatPcm, 1, core::kPipelineSampleRate, 16);
}

core::Result<SampleLayout> parse_mix_format(std::span<const std::uint8_t> format) {
  // Checked before any field is read, so a 10-byte buffer reports this error rather than a tag
  // error.
  if (format.size() < platform::kWaveFormatExSize) return core::fail("degenerate mix format");
  const std::uint16_t tag = core::read_le16(format, platform::kWaveFormatTagAt);
  const std::uint16_t channels = core::read_le16(format, platform::kWaveFormatChannelsAt);
  const std::uint32_t rate = core::read_le32(format, platform::kWaveFormatRateAt);
  const std::uint16_t bits = core::read_le16(format, platform::kWaveFormatBitsAt);

  std::optional<bool> is_float;
  if (tag == platform::kWaveFormatIeeeFloat) {
    is_float = true;
  } else if (tag == platform::kWaveFormatPcm) {
    is_float = false;
  } else if (tag == platform::kWaveFormatExtensible) {
    // Only the extension bytes that are really there count.
    const std::size_t extra =
        std::min<std::size_t>(core::read_le16(format, platform::kWaveFormatExtraSizeAt),
                              format.size() - platform::kWaveFormatExSize);
    // The sub-format is compared only once the extension is long enough. A cbSize of 10 fails
    // here, while a cbSize of 30 is accepted.
    if (extra < platform::kWaveFormatExtensibleExtra) {
      return core::fail(fmt::format("WAVEFORMATEXTENSIBLE with short cbSize {}", extra));
    }
    const auto sub_format =
        format.subspan(platform::kWaveFormatSubFormatAt, platform::kSubFormatPcm.size());
    if (std::ranges::equal(sub_format, platform::kSubFormatIeeeFloat)) {
      is_float = true;
    } else if (std::ranges::equal(sub_format, platform::kSubFormatPcm)) {
      is_float = false;
    } else {
      return core::fail("unsupported WAVEFORMATEXTENSIBLE sub-format " + guid_text(sub_format));
    }
  } else {
    return core::fail(fmt::format("unsupported wFormatTag {}", tag));
  }

  auto sample_format = container(*is_float, bits);
  if (!sample_format) return std::unexpected(std::move(sample_format.error()));
  // Checked after the container, so an 8-bit PCM format with no channels reports the container
  // error.
  if (channels == 0 || rate == 0) return core::fail("degenerate mix format");
  return SampleLayout{rate, channels, *sample_format};
}

}  // namespace zarn::audio
