#pragma once

// The harness of fuzz targets for stream readers: the same bytes fed whole and in pieces,
// as a socket may hand them over, so that a target can check that nothing depends on the
// split.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "core/testing/fuzz_check.hpp"

namespace zarn::core::testing {

// A piece size that feeds any input in one piece.
inline constexpr std::size_t kWholeInput = std::numeric_limits<std::size_t>::max();

// The piece size a fuzz input's byte picks: 1 to `max_piece`.
inline std::size_t piece_size(std::uint8_t byte, std::size_t max_piece) {
  return std::size_t{byte} % max_piece + 1;
}

// What a reader did with one piece: how many of its bytes it took, and whether to go on.
struct Fed {
  std::size_t taken = 0;
  bool more = true;
};

// Feeds `input` to a reader in pieces of at most `piece` bytes: `feed(chunk)` returns a Fed,
// and the bytes it did not take start the next piece. Ends when the input is used up or
// `feed` says not to go on; returns the bytes taken, so input.substr(taken) is the rest.
// A reader that takes more than it was given fails the run.
template <class Feed>
std::size_t feed_in_pieces(std::string_view input, std::size_t piece, Feed&& feed) {
  std::size_t taken = 0;
  while (!input.empty()) {
    const std::string_view chunk = input.substr(0, piece);
    const Fed fed = feed(chunk);
    fuzz_check(fed.taken <= chunk.size(), "took more than it was given");
    taken += fed.taken;
    input.remove_prefix(fed.taken);
    if (!fed.more) break;
  }
  return taken;
}

}  // namespace zarn::core::testing
