#pragma once

// The byte layout of a WAVEFORMATEX and of the WAVEFORMATEXTENSIBLE that extends it,
// exactly as the platform lays them out (little-endian, packed). The audio library reads
// mix formats through these offsets and the simulated platform builds its formats with
// them; the Windows build checks them against the real structures.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zarn::platform {

// WAVEFORMATEX format tags.
inline constexpr std::uint16_t kWaveFormatPcm = 1;
inline constexpr std::uint16_t kWaveFormatIeeeFloat = 3;
inline constexpr std::uint16_t kWaveFormatExtensible = 0xFFFE;
// The fixed head of a WAVEFORMATEX; cbSize bytes of extension follow it.
inline constexpr std::size_t kWaveFormatExSize = 18;
// The extension of a WAVEFORMATEXTENSIBLE.
inline constexpr std::size_t kWaveFormatExtensibleExtra = 22;

// Byte offsets of the WAVEFORMATEX members.
inline constexpr std::size_t kWaveFormatTagAt = 0;          // wFormatTag
inline constexpr std::size_t kWaveFormatChannelsAt = 2;     // nChannels
inline constexpr std::size_t kWaveFormatRateAt = 4;         // nSamplesPerSec
inline constexpr std::size_t kWaveFormatByteRateAt = 8;     // nAvgBytesPerSec
inline constexpr std::size_t kWaveFormatBlockAlignAt = 12;  // nBlockAlign
inline constexpr std::size_t kWaveFormatBitsAt = 14;        // wBitsPerSample
inline constexpr std::size_t kWaveFormatExtraSizeAt = 16;   // cbSize
// Byte offsets of the WAVEFORMATEXTENSIBLE members after the head.
inline constexpr std::size_t kWaveFormatValidBitsAt = 18;    // Samples.wValidBitsPerSample
inline constexpr std::size_t kWaveFormatChannelMaskAt = 20;  // dwChannelMask
inline constexpr std::size_t kWaveFormatSubFormatAt = 24;    // SubFormat

// A sub-format GUID's 16 bytes in memory order.
using WaveSubFormat = std::array<std::uint8_t, 16>;
// KSDATAFORMAT_SUBTYPE_PCM {00000001-0000-0010-8000-00AA00389B71}.
inline constexpr WaveSubFormat kSubFormatPcm = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// KSDATAFORMAT_SUBTYPE_IEEE_FLOAT {00000003-0000-0010-8000-00AA00389B71}.
inline constexpr WaveSubFormat kSubFormatIeeeFloat = {
    0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// A WAVEFORMATEX as bytes: the 18-byte head followed by its cbSize extension bytes (the
// rest of a WAVEFORMATEXTENSIBLE when the tag is kWaveFormatExtensible).
using WaveFormatBytes = std::vector<std::uint8_t>;

// The WAVEFORMATEX that `format` holds: its 18-byte head and the cbSize bytes that follow,
// which is all that IAudioClient::Initialize reads (bytes after them are not part of
// it). None when `format` is shorter than the head or than head and extension together:
// the call would read past its end.
std::optional<std::span<const std::uint8_t>> wave_format_structure(
    std::span<const std::uint8_t> format);

// A WAVEFORMATEX without extension (cbSize 0); block align and byte rate follow from the
// channels, the rate and the bits per sample.
WaveFormatBytes wave_format(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                            std::uint16_t bits);

}  // namespace zarn::platform
