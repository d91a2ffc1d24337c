#include "privacy/privacy_gate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "session/intake.hpp"
#include "session/socket_link.hpp"
#include "session/teardown.hpp"
#include "session/testing/session_fixture.hpp"

namespace zarn::host {
namespace {

class PauseControllerTest : public ::testing::Test {
 protected:
  // The controller after one status was published under the current epoch.
  PauseControllerTest() { seq_ = controller_.issue_status(); }
  ResumeProof valid() const {
    return ResumeProof{controller_.proof_token(), controller_.floor_revision() + 1, seq_};
  }
  PauseController controller_;
  std::uint64_t seq_ = 0;
};

TEST_F(PauseControllerTest, AValidProofReopensTheGateAtItsEpoch) {
  EXPECT_TRUE(controller_.state()->is_paused());
  EXPECT_EQ(controller_.resume(valid()), std::nullopt);
  EXPECT_FALSE(controller_.state()->is_paused());
  EXPECT_EQ(controller_.floor_revision(), 1u);
  EXPECT_FALSE((controller_.privacy().state == PrivacyPhase::Paused));
}

TEST_F(PauseControllerTest, EveryFlawOfTheProofIsRefused) {
  struct Case {
    const char* name;
    ResumeProof proof;
    ProofRefusal refusal;
  };
  const ResumeProof good = valid();
  const Case cases[] = {
      {"NoFence", {std::nullopt, good.floor_revision, good.status_seq}, ProofRefusal::StaleFence},
      {"OtherFence",
       {std::string("x"), good.floor_revision, good.status_seq},
       ProofRefusal::StaleFence},
      {"NoFloor", {good.ownership_fence, std::nullopt, good.status_seq}, ProofRefusal::StaleFloor},
      {"EqualFloor", {good.ownership_fence, 0, good.status_seq}, ProofRefusal::StaleFloor},
      {"NoSeq",
       {good.ownership_fence, good.floor_revision, std::nullopt},
       ProofRefusal::StaleFence},
      {"UnknownSeq", {good.ownership_fence, good.floor_revision, 99}, ProofRefusal::StaleFence},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(controller_.resume(c.proof), c.refusal) << c.name;
    EXPECT_TRUE(controller_.state()->is_paused()) << c.name;
  }
}

TEST_F(PauseControllerTest, APauseInvalidatesEveryEarlierProof) {
  const ResumeProof before = valid();
  controller_.pause(5);
  EXPECT_EQ(controller_.floor_revision(), 5u);
  EXPECT_NE(controller_.proof_token(), *before.ownership_fence);
  EXPECT_EQ(controller_.resume(ResumeProof{controller_.proof_token(), 6, seq_}),
            ProofRefusal::StaleFence);  // no status issued since the pause
  controller_.pause(2);                 // a lower floor never lowers it
  EXPECT_EQ(controller_.floor_revision(), 5u);
}

TEST_F(PauseControllerTest, AStatusFromAnEarlierEpochCannotReopenTheGate) {
  // Closed again behind the controller's back (the proof still lists seq 1): no code
  // can do this, yet the controller still checks the epoch.
  auto& gate = const_cast<PauseState&>(*controller_.state());
  gate.begin(true);
  EXPECT_EQ(controller_.resume(valid()), ProofRefusal::StaleFence);
  EXPECT_TRUE(gate.is_paused());
}

TEST_F(PauseControllerTest, OnlyTheEightNewestStatusesCount) {
  for (int i = 0; i < 8; ++i) controller_.issue_status();  // seq 2 to 9
  EXPECT_EQ(controller_.resume(ResumeProof{controller_.proof_token(), 1, 1}),
            ProofRefusal::StaleFence);
  EXPECT_EQ(controller_.resume(ResumeProof{controller_.proof_token(), 1, 2}), std::nullopt);
}

TEST(PauseStateTest, GatedSendsRunOnlyThroughAnOpenGateAtTheirEpoch) {
  PauseState gate;
  int sends = 0;
  EXPECT_FALSE(gate.gated(0, [&] { ++sends; }));
  ASSERT_TRUE(gate.reopen_if(0));
  EXPECT_TRUE(gate.gated(0, [&] { ++sends; }));
  gate.begin(true);
  EXPECT_FALSE(gate.reopen_if(0));
  EXPECT_FALSE(gate.gated(1, [&] { ++sends; }));
  EXPECT_EQ(sends, 1);
}

TEST(CapturePrivacyTest, EveryChangeOfTheGateIsCountedAndOnlyAdvanceMovesTheGeneration) {
  CapturePrivacy privacy;
  EXPECT_TRUE(privacy.paused());
  EXPECT_EQ(privacy.changes(), 0u);
  const std::uint64_t seq = privacy.issue_status();
  ASSERT_EQ(privacy.open_gate(ResumeProof{privacy.controller().proof_token(), 1, seq}),
            std::nullopt);
  EXPECT_FALSE(privacy.paused());
  EXPECT_EQ(privacy.record().state, PrivacyPhase::Released);
  EXPECT_EQ(privacy.changes(), 1u);
  EXPECT_EQ(privacy.open_gate(ResumeProof{}), ProofRefusal::StaleFence);  // a refusal: no change
  EXPECT_EQ(privacy.changes(), 1u);
  privacy.close_gate();
  EXPECT_TRUE(privacy.paused());
  EXPECT_EQ(privacy.controller().floor_revision(), 1u);  // kept without a page floor
  EXPECT_EQ(privacy.changes(), 2u);
  EXPECT_EQ(privacy.generation(), 1u);
  EXPECT_EQ(privacy.advance_generation(), 2u);
}

// Every path that closes a capture's gate, driven through the session: each must leave
// the gate closed at a new epoch, the change counted, a new proof token, the record
// "paused", and the generation where that path leaves it.
struct ClosingPath {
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
  const std::shared_ptr<const PauseState> gate = capture.privacy.gate();
  const PrivacyChangeCounter counter = capture.privacy.change_counter();
  const std::string token = capture.privacy.controller().proof_token();

  GetParam().act(h, capture);

  EXPECT_TRUE(gate->is_paused());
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
