/*
 * Reads and builds WAVEFORMATEX bytes at the offsets the header defines. One function cuts a
 * caller's buffer down to the head plus the extension its cbSize declares. The other writes a bare
 * head whose block align and byte rate derive from its arguments.
 */
#include "platform/api/wave_format.hpp"

#include "core/byte_order.hpp"

namespace zarn::platform {

std::optional<std::span<const std::uint8_t>> wave_format_structure(
    std::span<const std::uint8_t> format) {
  if (format.size() < kWaveFormatExSize) return std::nullopt;
  // Example: a cbSize of 22, as an extensible format has, gives 18 + 22 = 40 bytes.
  const std::size_t size = kWaveFormatExSize + core::read_le16(format, kWaveFormatExtraSizeAt);
  if (format.size() < size) return std::nullopt;
  return format.first(size);
}

WaveFormatBytes wave_format(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                            std::uint16_t bits) {
  // Example: 2 channels of 16 bits give a block align of 4, and at 48000 Hz a byte rate of 192000.
  const auto block_align = static_cast<std::uint16_t>(channels * (bits / 8));
  WaveFormatBytes bytes(kWaveFormatExSize, 0);
  core::write_le16(bytes, kWaveFormatTagAt, tag);
  core::write_le16(bytes, kWaveFormatChannelsAt, channels);
  core::write_le32(bytes, kWaveFormatRateAt, rate);
  core::write_le32(bytes, kWaveFormatByteRateAt, rate * block_align);
  core::write_le16(bytes, kWaveFormatBlockAlignAt, block_align);
  core::write_le16(bytes, kWaveFormatBitsAt, bits);
  core::write_le16(bytes, kWaveFormatExtraSizeAt, 0);
  return bytes;
}

}  // namespace zarn::platform
