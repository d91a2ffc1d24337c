#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zarn::core {

// A 128-bit UUID: 16 bytes in their text order.
class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;  // the nil UUID
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A version-4 (random) UUID from 16 random bytes: the version and variant bits are
  // set, the other 122 bits are taken from `random`.
  static Uuid v4_from_random(std::span<const std::byte, 16> random);

  // Reads a UUID text in one of four forms, hexadecimal digits in either case:
  //   xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx            (36 characters)
  //   xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx                (32 digits)
  //   {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}          (braced)
  //   urn:uuid:xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx   (URN)
  // The error says what is wrong (kind InvalidInput).
  [[nodiscard]] static Result<Uuid> parse(std::string_view text);

  // The 36-character lower-case hyphenated text.
  std::string to_string() const;

  const Bytes& bytes() const { return bytes_; }
  // The version nibble (4 for random UUIDs).
  int version() const { return bytes_[6] >> 4; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace zarn::core
