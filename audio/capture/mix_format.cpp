#include "audio/capture/mix_format.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

namespace zarn::audio {
namespace {

// KSDATAFORMAT_SUBTYPE_PCM / _IEEE_FLOAT share all but their first byte:
// {0000000X-0000-0010-8000-00AA00389B71}.
constexpr std::array<std::uint8_t, 15> kSubFormatTail = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Offsets of the WAVEFORMATEX members and of the WAVEFORMATEXTENSIBLE sub-format.
constexpr std::size_t kTagAt = 0;
constexpr std::size_t kChannelsAt = 2;
constexpr std::size_t kRateAt = 4;
constexpr std::size_t kBitsAt = 14;
constexpr std::size_t kExtraSizeAt = 16;
constexpr std::size_t kSubFormatAt = 24;

std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// "00000003-0000-0010-8000-00AA00389B71".
std::string guid_text(std::span<const std::uint8_t> guid) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     u32_at(guid, 0), u16_at(guid, 4), u16_at(guid, 6), guid[8], guid[9], guid[10],
                     guid[11], guid[12], guid[13], guid[14], guid[15]);
}

core::Result<SampleFormat> container(bool is_float, std::uint16_t bits) {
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
  return {
      0x01, 0x00,              // wFormatTag: PCM
      0x01, 0x00,              // nChannels: 1
      0x80, 0x3E, 0x00, 0x00,  // nSamplesPerSec: 16000
      0x00, 0x7D, 0x00, 0x00,  // nAvgBytesPerSec: 32000
      0x02, 0x00,              // nBlockAlign: 2
      0x10, 0x00,              // wBitsPerSample: 16
      0x00, 0x00,              // cbSize: 0
  };
}

core::Result<SampleLayout> parse_mix_format(std::span<const std::uint8_t> format) {
  if (format.size() < platform::kWaveFormatExSize) return core::fail("degenerate mix format");
  const std::uint16_t tag = u16_at(format, kTagAt);
  const std::uint16_t channels = u16_at(format, kChannelsAt);
  const std::uint32_t rate = u32_at(format, kRateAt);
  const std::uint16_t bits = u16_at(format, kBitsAt);

  std::optional<bool> is_float;
  if (tag == platform::kWaveFormatIeeeFloat) {
    is_float = true;
  } else if (tag == platform::kWaveFormatPcm) {
    is_float = false;
  } else if (tag == platform::kWaveFormatExtensible) {
    // Only the extension bytes that are really there count.
    const std::size_t extra = std::min<std::size_t>(u16_at(format, kExtraSizeAt),
                                                    format.size() - platform::kWaveFormatExSize);
    if (extra < platform::kWaveFormatExtensibleExtra) {
      return core::fail(fmt::format("WAVEFORMATEXTENSIBLE with short cbSize {}", extra));
    }
    const auto sub_format = format.subspan(kSubFormatAt, 16);
    const bool known_family =
        std::equal(kSubFormatTail.begin(), kSubFormatTail.end(), sub_format.begin() + 1);
    if (known_family && sub_format[0] == platform::kWaveFormatIeeeFloat) {
      is_float = true;
    } else if (known_family && sub_format[0] == platform::kWaveFormatPcm) {
      is_float = false;
    } else {
      return core::fail("unsupported WAVEFORMATEXTENSIBLE sub-format " + guid_text(sub_format));
    }
  } else {
    return core::fail(fmt::format("unsupported wFormatTag {}", tag));
  }

  auto sample_format = container(*is_float, bits);
  if (!sample_format) return std::unexpected(std::move(sample_format.error()));
  if (channels == 0 || rate == 0) return core::fail("degenerate mix format");
  return SampleLayout{rate, channels, *sample_format};
}

}  // namespace zarn::audio
