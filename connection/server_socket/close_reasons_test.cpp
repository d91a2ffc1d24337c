/*
 * Checks that close_reasons maps each way a socket ends to the expected DisconnectReason kind and
 * display text. Each table test runs its cases under SCOPED_TRACE, so a failing row names its
 * code, status or text.
 */
#include "connection/server_socket/close_reasons.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zarn::host::server_socket {
namespace {

using Kind = DisconnectReason::Kind;

// Codes 0 and 65535 test the edges of the 16-bit range; both fall to Other.
TEST(CloseReasons, CloseFramesMapToReasonsAndTexts) {
  struct Case {
    std::uint16_t code;
    std::string reason;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {1000, "done", Kind::Normal, "ws-closed 1000"},
      {4410, "you were evicted by eyJa.b.c", Kind::Evicted, "ws-closed 4410 evicted"},
      {4409, "other tab", Kind::SessionConflict, "session-conflict"},
      {1008, "policy", Kind::AuthRejected, "ws-auth 1008"},
      {1011, "oops", Kind::Upstream, "ws-closed 1011 upstream"},
      {1001, "bye", Kind::Other, "ws-closed 1001 bye"},
      {4000, "a eyJa.b.c", Kind::Other, "ws-closed 4000 a [redacted]"},
      {0, "", Kind::Other, "ws-closed 0 "},
      {65535, "x y", Kind::Other, "ws-closed 65535 x y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const DisconnectReason reason = close_reason_from_frame(c.code, c.reason);
    EXPECT_EQ(reason.kind, c.kind);
    EXPECT_EQ(reason.text(), c.text);
    // Only Other keeps the code and the received reason. In the 4000 row, text() shows part of the
    // reason as [redacted] while the reason field holds it unchanged.
    if (c.kind == Kind::Other) {
      EXPECT_EQ(reason.code, c.code);
      EXPECT_EQ(reason.reason, c.reason) << "the reason is kept as received";
    } else {
      EXPECT_EQ(reason.reason, "") << "fixed reasons keep no server text";
    }
  }
}

// The empty reason still gets its separating blank, so the text ends in a space.
TEST(CloseReasons, CloseWithoutFrameIs1005WithTrailingBlank) {
  const DisconnectReason reason = close_reason_without_frame();
  EXPECT_EQ(reason.kind, Kind::Other);
  EXPECT_EQ(reason.code, 1005);
  EXPECT_EQ(reason.text(), "ws-closed 1005 ");
}

// Socket reasons print with a ws-closed: prefix. Their text is redacted the same way as reasons
// taken from frames.
TEST(CloseReasons, SocketTextsAreRedacted) {
  EXPECT_EQ(DisconnectReason::socket(std::string(connection_ended_text())).text(),
            "ws-closed: connection ended without a close frame");
  EXPECT_EQ(DisconnectReason::socket("bad eyJhb.cd-_.ef9 end").text(),
            "ws-closed: bad [redacted] end");
}

// Statuses 401 and 403 share the text of a 1008 Close, since both are AuthRejected. Every other
// status, 1xx and 2xx included, is reported as a refused upgrade.
TEST(CloseReasons, RefusedUpgradeStatuses) {
  struct Case {
    std::uint16_t status;
    std::string text;
  };
  const Case cases[] = {
      {401, "ws-auth 1008"},
      {403, "ws-auth 1008"},
      {404, "ws-closed: upgrade rejected: HTTP 404 Not Found"},
      {429, "ws-closed: upgrade rejected: HTTP 429 Too Many Requests"},
      {200, "ws-closed: upgrade rejected: HTTP 200 OK"},
      {100, "ws-closed: upgrade rejected: HTTP 100 Continue"},
      {511, "ws-closed: upgrade rejected: HTTP 511 Network Authentication Required"},
      {599, "ws-closed: upgrade rejected: HTTP 599 <unknown status code>"},
      {0, "ws-closed: upgrade rejected: HTTP 0 <unknown status code>"},
      {65535, "ws-closed: upgrade rejected: HTTP 65535 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(upgrade_refused_reason(c.status).text(), c.text);
  }
}

// Each failure prints as connect:, then its class word, then its detail, with the detail redacted
// like other reasons. Rows built with an empty detail expect a fixed description for their kind.
TEST(CloseReasons, ConnectFailuresShowTheirDisplayText) {
  using connect::ConnectFailure;
  struct Case {
    ConnectFailure failure;
    std::string text;
  };
  const Case cases[] = {
      {{ConnectFailure::Kind::ConnectTimeout, ""},
       "connect: connect-timeout: connect budget exhausted"},
      {{ConnectFailure::Kind::ProxyAuthRequired, ""},
       "connect: proxy-auth-required: proxy requires authentication"},
      {ConnectFailure::proxy_failed("proxy answered HTTP 403"),
       "connect: proxy-failed: proxy answered HTTP 403"},
      {{ConnectFailure::Kind::DnsFailed, "api.example: no such host"},
       "connect: dns-failed: api.example: no such host"},
      {{ConnectFailure::Kind::TlsFailed, "bad eyJa.b.c"}, "connect: tls-failed: bad [redacted]"},
      {{ConnectFailure::Kind::ConnectFailed, "10.0.0.1:443: refused"},
       "connect: connect-failed: 10.0.0.1:443: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const DisconnectReason reason = connect_failure_reason(c.failure);
    EXPECT_EQ(reason.kind, Kind::Connect);
    EXPECT_EQ(reason.text(), c.text);
  }
}

}  // namespace
}  // namespace zarn::host::server_socket
