// libFuzzer target for the reader of the local daemon's reply.
//
// - The outcome and the bytes taken do not depend on how the bytes are split.
// - A reply is always an object with "type" "status" and "protocol" 3.
// - Nothing is taken once the outcome is known; the upgrade answer stays within 8 KiB.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/testing/fuzz_check.hpp"
#include "core/testing/fuzz_pieces.hpp"
#include "support/diagnose/daemon_reply.hpp"

namespace zarn::host::diagnose {
namespace {

using core::testing::Fed;
using core::testing::feed_in_pieces;
using core::testing::fuzz_check;

// The accept value of the key "dGhlIHNhbXBsZSBub25jZQ==".
constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

struct Read {
  DaemonReplyReader::State state = DaemonReplyReader::State::Upgrading;
  std::optional<std::string> reply;
  std::size_t taken = 0;
  std::size_t head = 0;
};

Read read_in_pieces(std::string_view input, std::size_t piece) {
  DaemonReplyReader reader{std::string(kAccept)};
  Read read;
  const auto finished = [&reader] {
    const auto state = reader.state();
    return state == DaemonReplyReader::State::Replied || state == DaemonReplyReader::State::NoReply;
  };
  read.taken = feed_in_pieces(input, piece, [&](std::string_view chunk) {
    const bool upgrading = reader.state() == DaemonReplyReader::State::Upgrading;
    const std::size_t taken = reader.feed(chunk);
    if (upgrading) read.head += taken;
    if (finished()) return Fed{taken, false};
    fuzz_check(taken > 0, "took nothing while reading");
    return Fed{taken, true};
  });
  if (finished()) {
    fuzz_check(reader.feed(input.substr(read.taken)) == 0, "took bytes after the outcome");
  }
  reader.end_of_stream();
  read.state = reader.state();
  fuzz_check(read.head <= kMaxDaemonAnswerHead, "upgrade answer over 8 KiB");
  if (const auto& reply = reader.reply()) {
    fuzz_check(read.state == DaemonReplyReader::State::Replied, "reply without Replied");
    fuzz_check(reply->is_object() && reply->at("type") == "status" && reply->at("protocol") == 3,
               "accepted a reply that is not the status");
    read.reply = reply->dump();
  } else {
    fuzz_check(read.state == DaemonReplyReader::State::NoReply, "unfinished after the end");
  }
  return read;
}

}  // namespace
}  // namespace zarn::host::diagnose

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn::host::diagnose;
  if (size == 0) return 0;
  const std::size_t piece = zarn::core::testing::piece_size(data[0], 64);
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  const Read whole = read_in_pieces(input, zarn::core::testing::kWholeInput);
  const Read pieces = read_in_pieces(input, piece);
  zarn::core::testing::fuzz_check(whole.state == pieces.state && whole.reply == pieces.reply,
                                  "outcome depends on the split");
  zarn::core::testing::fuzz_check(whole.taken == pieces.taken, "bytes taken depend on the split");

  // The message parser alone, on the same bytes.
  if (auto status = parse_daemon_status(input)) {
    zarn::core::testing::fuzz_check(status->is_object(), "status that is not an object");
  }
  return 0;
}
