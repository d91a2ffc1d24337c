#pragma once

// Little-endian unsigned integers inside byte buffers: the layout of the platform
// structures and data the program takes apart or builds by hand (WAVEFORMATEX, registry
// data, 24-bit samples). Offsets are not checked: the caller has checked the size.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zarn::core {

// The `Width`-byte integer at `bytes[at]`, least significant byte first.
template <std::unsigned_integral T, std::size_t Width = sizeof(T)>
requires(Width >= 1 && Width <= sizeof(T)) constexpr T
    read_le(std::span<const std::uint8_t> bytes, std::size_t at = 0) {
  T value = 0;
  for (std::size_t i = Width; i-- > 0;) {
    value = static_cast<T>(static_cast<T>(value << 8) | bytes[at + i]);
  }
  return value;
}

constexpr std::uint16_t read_le16(std::span<const std::uint8_t> bytes, std::size_t at = 0) {
  return read_le<std::uint16_t>(bytes, at);
}
// Three bytes, in the low bits of the result.
constexpr std::uint32_t read_le24(std::span<const std::uint8_t> bytes, std::size_t at = 0) {
  return read_le<std::uint32_t, 3>(bytes, at);
}
constexpr std::uint32_t read_le32(std::span<const std::uint8_t> bytes, std::size_t at = 0) {
  return read_le<std::uint32_t>(bytes, at);
}
constexpr std::uint64_t read_le64(std::span<const std::uint8_t> bytes, std::size_t at = 0) {
  return read_le<std::uint64_t>(bytes, at);
}

// Stores `value` at `bytes[at]`, least significant byte first.
template <std::unsigned_integral T>
constexpr void write_le(std::span<std::uint8_t> bytes, std::size_t at, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

constexpr void write_le16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) {
  write_le(bytes, at, value);
}
constexpr void write_le32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
  write_le(bytes, at, value);
}

// Appends `value` to `bytes`, least significant byte first.
template <std::unsigned_integral T>
void append_le(std::vector<std::uint8_t>& bytes, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

inline void append_le16(std::vector<std::uint8_t>& bytes, std::uint16_t value) {
  append_le(bytes, value);
}
inline void append_le32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  append_le(bytes, value);
}

}  // namespace zarn::core
