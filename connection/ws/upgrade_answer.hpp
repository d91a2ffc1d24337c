#pragma once

// Reads the server's answer to the upgrade request as its bytes arrive: the status line
// and headers up to the empty line, at most 16 KiB of them. The reader takes no byte
// after the head: those are the first bytes of the WebSocket stream. A refusal keeps only
// its status code: no text made here holds a byte of the server's reason phrase, headers
// or body, so nothing the server echoes there (a token) reaches a log or a reason.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connection/session_contract.hpp"

namespace zarn::host::ws {

struct UpgradeResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, values trimmed
};

// Why the upgrade did not succeed. `status` is set when the server answered with an
// HTTP status other than 101.
struct UpgradeFailure {
  std::optional<std::uint16_t> status;
  std::string text;

  bool operator==(const UpgradeFailure&) const = default;
};

using UpgradeOutcome = std::expected<UpgradeResponse, UpgradeFailure>;

// 401 and 403 are `AuthRejected`; every other failure is `Socket` with its text,
// redacted.
[[nodiscard]] DisconnectReason upgrade_failure_reason(const UpgradeFailure& failure);

class UpgradeAnswerReader {
 public:
  // A head longer than this fails the upgrade like a malformed answer.
  static constexpr std::size_t kMaxHeadSize = 16 * 1024;

  // `expected_accept`: the Sec-WebSocket-Accept value the request's key calls for.
  explicit UpgradeAnswerReader(std::string expected_accept);

  // Takes bytes up to the end of the head and returns how many it took. Takes nothing
  // once the outcome is known.
  std::size_t feed(std::span<const std::uint8_t> bytes);
  std::size_t feed(std::string_view bytes);

  // The stream ended; without a complete head the upgrade fails ("connection closed").
  void end_of_stream();

  // Set once the head is complete, too long, or the stream ended.
  const std::optional<UpgradeOutcome>& outcome() const { return outcome_; }

 private:
  void finish_head();

  std::string expected_accept_;
  std::string head_;
  std::optional<UpgradeOutcome> outcome_;
};

}  // namespace zarn::host::ws
