// libFuzzer target for the upgrade answer reader.
//
// - The outcome and the number of bytes taken do not depend on how the bytes are split.
// - The reader takes at most 16 KiB, and never a byte after the end of the head: what
//   it took holds the empty line only at its end.
// - Without an outcome it has taken every byte; ending the stream then fails it.
// - Success means status 101; a refusal with a status is reported with its standard text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "connection/server_socket/close_reasons.hpp"
#include "connection/ws/upgrade_answer.hpp"
#include "core/testing/fuzz_check.hpp"
#include "core/testing/fuzz_pieces.hpp"

namespace zarn::host::ws {
namespace {

using core::testing::Fed;
using core::testing::feed_in_pieces;
using core::testing::fuzz_check;

constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

struct Read {
  std::size_t taken = 0;
  std::optional<UpgradeOutcome> outcome;
};

Read read_in_pieces(std::string_view input, std::size_t piece) {
  UpgradeAnswerReader reader{std::string(kAccept)};
  Read read;
  read.taken = feed_in_pieces(input, piece, [&reader](std::string_view chunk) {
    const std::size_t taken = reader.feed(chunk);
    if (reader.outcome()) return Fed{taken, false};
    fuzz_check(taken == chunk.size(), "left bytes without an outcome");
    return Fed{taken, true};
  });
  read.outcome = reader.outcome();
  return read;
}

bool same(const std::optional<UpgradeOutcome>& a, const std::optional<UpgradeOutcome>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->has_value() != b->has_value()) return false;
  if (!a->has_value()) return a->error() == b->error();
  return (*a)->status == (*b)->status && (*a)->headers == (*b)->headers;
}

}  // namespace
}  // namespace zarn::host::ws

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn::host::ws;
  if (size == 0) return 0;
  const std::size_t piece = zarn::core::testing::piece_size(data[0], 64);
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  const Read whole = read_in_pieces(input, zarn::core::testing::kWholeInput);
  const Read pieces = read_in_pieces(input, piece);
  fuzz_check(whole.taken == pieces.taken, "bytes taken depend on the split");
  fuzz_check(same(whole.outcome, pieces.outcome), "outcome depends on the split");

  fuzz_check(whole.taken <= UpgradeAnswerReader::kMaxHeadSize, "took more than 16 KiB");
  const std::string_view taken = input.substr(0, whole.taken);
  const std::size_t head_end = taken.find("\r\n\r\n");
  fuzz_check(head_end == std::string_view::npos || head_end + 4 == taken.size(),
             "took bytes after the head");
  if (!whole.outcome) {
    fuzz_check(whole.taken == input.size(), "no outcome, yet bytes left");
    UpgradeAnswerReader reader{std::string(kAccept)};
    reader.feed(input);
    reader.end_of_stream();
    fuzz_check(reader.outcome() && !reader.outcome()->has_value(),
               "a stream ending before the head does not fail");
    return 0;
  }
  if (whole.outcome->has_value()) {
    fuzz_check((*whole.outcome)->status == 101, "success without status 101");
  } else if (const auto& failure = whole.outcome->error(); failure.status) {
    fuzz_check(*failure.status != 101 && *failure.status >= 100 && *failure.status <= 999,
               "refusal with an impossible status");
    fuzz_check(failure.text == zarn::host::server_socket::upgrade_refused_text(*failure.status),
               "refusal text is not the standard one");
  }
  return 0;
}
