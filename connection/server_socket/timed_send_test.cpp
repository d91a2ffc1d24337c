/*
 * Checks how socket errors and received close frames become DisconnectReason values, and the text
 * each one gives through DisconnectReason::text().
 */
#include "connection/server_socket/timed_send.hpp"

#include <gtest/gtest.h>

namespace zarn::host::server_socket {
namespace {

TEST(SocketErrorText, ClosedConnectionsAndRedactedErrorTexts) {
  struct Case {
    core::Error error;
    std::string text;
  };
  // A ConnectionClosed error gives the fixed closed text whatever context it carries. Any other
  // error keeps its context chain, and its token-shaped word becomes [redacted].
  const Case cases[] = {
      {core::Error("the pipe was closed", core::ErrorKind::ConnectionClosed),
       "ws-closed: connection closed"},
      {core::Error("the pipe was closed", core::ErrorKind::ConnectionClosed).context("reading"),
       "ws-closed: connection closed"},
      {core::Error("bad frame for eyJa.b.c").context("reading"),
       "ws-closed: reading: bad frame for [redacted]"},
  };
  for (const Case& c : cases) {
    const DisconnectReason reason = socket_error_text(c.error);
    EXPECT_EQ(reason.kind, DisconnectReason::Kind::Socket);
    EXPECT_EQ(reason.text(), c.text);
  }
}

TEST(CloseReasonOf, ACloseWithoutABodyIs1005) {
  // Without a close frame the code is 1005 and the reason is empty, which leaves the trailing
  // space. Code 4410 gives the evicted text and drops the frame's reason.
  EXPECT_EQ(close_reason_of(ws::CloseReceived{}).text(), "ws-closed 1005 ");
  EXPECT_EQ(close_reason_of(ws::CloseReceived{ws::CloseFrame{4410, "x"}}).text(),
            "ws-closed 4410 evicted");
}

}  // namespace
}  // namespace zarn::host::server_socket
