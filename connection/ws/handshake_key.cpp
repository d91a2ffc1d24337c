#include "connection/ws/handshake_key.hpp"

#include <cstddef>

#include "connection/ws/sha1.hpp"
#include "platform/api/random.hpp"

namespace zarn::host::ws {
namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) |
                                (std::uint32_t{bytes[i + 1]} << 8) | std::uint32_t{bytes[i + 2]};
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string handshake_key(const std::array<std::uint8_t, 16>& nonce) {
  return base64_encode(nonce);
}

std::string random_handshake_key() {
  std::array<std::uint8_t, 16> nonce{};
  platform::fill_random(std::as_writable_bytes(std::span(nonce)));
  return handshake_key(nonce);
}

std::string expected_accept(std::string_view key) {
  std::string input(key);
  input += kAcceptGuid;
  const Sha1Digest digest = sha1(input);
  return base64_encode(digest);
}

}  // namespace zarn::host::ws
