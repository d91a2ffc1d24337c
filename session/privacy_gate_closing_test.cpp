/*
 * A parameterized test that drives each path which closes a capture's privacy gate through a
 * session harness. Every case starts from a capture released at epoch 0. It keeps the gate, the
 * change counter and the proof token taken before the path runs, then checks them afterwards. The
 * stored record is checked only while the session still holds a capture. ClosingPath supplies the
 * path as a callback and the floor, change count and generation it should leave, which default to
 * 1, 2 and 1.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "privacy/privacy_gate.hpp"
#include "session/intake.hpp"
#include "session/socket_link.hpp"
#include "session/teardown.hpp"
#include "session/testing/session_fixture.hpp"

namespace zarn::host {
namespace {

// Every path that closes a capture's gate, driven through the session: each must leave
// the gate closed at a new epoch, the change counted, a new proof token, the record
// "paused", and the generation where that path leaves it.
struct ClosingPath {
  // Also serves as the test-name suffix, through the name generator at the end of the
  // instantiation.
  const char* name;
  std::function<void(testing::SessionHarness&, Capture&)> act;
  std::uint64_t floor_after = 1;
  std::uint64_t changes_after = 2;     // the release, then the closing
  std::uint64_t generation_after = 1;  // only the page's pause moves it
};

class PrivacyGateClosingTest : public ::testing::TestWithParam<ClosingPath> {};

TEST_P(PrivacyGateClosingTest, ClosesTheGateWithANewEpochCountedOnce) {
  testing::SessionHarness h;
  h.accept_hello();
  Capture& capture = h.begin_fake_capture();
  testing::release(capture);  // released at epoch 0: floor 1, one change
  // Taken before the path runs, so the gate and the counter can still be read through these held
  // handles when the path ends the capture.
  const std::shared_ptr<const PauseState> gate = capture.privacy.gate();
  const PrivacyChangeCounter counter = capture.privacy.change_counter();
  // Copied now, so the record's fence can later be compared with the token from before the
  // closing.
  const std::string token = capture.privacy.controller().proof_token();

  GetParam().act(h, capture);

  EXPECT_TRUE(gate->is_paused());
  // A single closing from epoch 0 must land on epoch 1, whatever the path.
  EXPECT_EQ(gate->snapshot().epoch, 1u);
  EXPECT_EQ(counter->load(), GetParam().changes_after);
  if (h.session->capture) {  // paths that end the capture leave no record to read
    const Capture& after = *h.session->capture;
    const PrivacyState record = after.privacy.record();
    EXPECT_EQ(record.state, PrivacyPhase::Paused);
    EXPECT_NE(record.ownership_fence, token);
    EXPECT_EQ(record.floor_revision, GetParam().floor_after);
    EXPECT_TRUE(after.privacy.paused());
    EXPECT_EQ(after.privacy.generation(), GetParam().generation_after);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PrivacyGateClosingTest,
    ::testing::Values(
        ClosingPath{"PagePause",
                    [](testing::SessionHarness& h, Capture& c) {
                      // The command names generation 1 and floor_revision 4, so this case expects
                      // floor 4 and generation 2, where the other cases keep the defaults of 1 and
                      // 1.
                      handle_page_command(
                          *h.session,
                          h.gated(R"("type":"tavrel.pause","request_id":"p","capture":")" +
                                  c.handle + R"(","generation":1,"floor_revision":4)"));
                    },
                    4, 2, 2},
        ClosingPath{"SocketLost",
                    [](testing::SessionHarness& h, Capture&) {
                      h.open_fake_socket(true);
                      DisconnectReason upstream;
                      upstream.kind = DisconnectReason::Kind::Upstream;
                      on_socket_event(*h.session, upstream);
                    }},
        ClosingPath{"EmergencyStop",
                    [](testing::SessionHarness& h, Capture& c) {
                      handle_page_command(
                          *h.session, h.gated(R"("type":"tavrel.emergency_stop","request_id":"e",)"
                                              R"("capture":")" +
                                              c.handle + "\""));
                    }},
        ClosingPath{"Teardown",
                    [](testing::SessionHarness& h, Capture&) { shutdown_session(*h.session); }},
        ClosingPath{"SocketEndWhileStopping",
                    [](testing::SessionHarness& h, Capture& c) {
                      h.open_fake_socket(true);
                      // The phase is forced to Stopping before the socket ends, so the disconnect
                      // arrives while the capture is already stopping.
                      c.phase = CapturePhase::of(CapturePhase::Kind::Stopping);
                      on_socket_event(*h.session, DisconnectReason::socket("gone"));
                    }},
        ClosingPath{"PrivacyRevoked",
                    [](testing::SessionHarness& h, Capture&) {
                      h.open_fake_socket(true);
                      DisconnectReason revoked;
                      revoked.kind = DisconnectReason::Kind::PrivacyRevoked;
                      on_socket_event(*h.session, revoked);
                    }}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace zarn::host
