/*
 * Tests the pause gate and the controller that guards it. A resume proof has three parts: the
 * controller's current token, a floor revision above the current floor, and a recent status
 * sequence. It reopens the gate only when every part holds, and a pause raises the floor and voids
 * earlier proofs. PauseState runs a gated step only through an open gate at the caller's epoch,
 * and CapturePrivacy reports paused from the gate itself while counting each change. The fixture
 * issues one status first, so valid() has a sequence to cite.
 */
#include "privacy/privacy_gate.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace zarn::host {
namespace {

class PauseControllerTest : public ::testing::Test {
 protected:
  // The controller after one status was published under the current epoch.
  PauseControllerTest() { seq_ = controller_.issue_status(); }
  // Builds the one proof the fixture's controller accepts: its present token, a floor one above
  // its present floor, and the sequence issued in the constructor.
  ResumeProof valid() const {
    // A floor equal to the current one is refused as StaleFloor ("EqualFloor" below), so the proof
    // must name floor_revision() + 1, which is 1 on a fresh controller.
    return ResumeProof{controller_.proof_token(), controller_.floor_revision() + 1, seq_};
  }
  PauseController controller_;
  std::uint64_t seq_ = 0;
};

TEST_F(PauseControllerTest, AValidProofReopensTheGateAtItsEpoch) {
  EXPECT_TRUE(controller_.state()->is_paused());
  EXPECT_EQ(controller_.resume(valid()), std::nullopt);
  EXPECT_FALSE(controller_.state()->is_paused());
  // The accepted proof's floor becomes the controller's floor: 0 before, 1 after.
  EXPECT_EQ(controller_.floor_revision(), 1u);
  EXPECT_FALSE((controller_.privacy().state == PrivacyPhase::Paused));
}

// Each case spoils one part of the good proof; a bad or missing token or sequence gives
// StaleFence, and only floor problems give StaleFloor.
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
  // After every refusal the gate must still be paused, so no part of a refused proof takes effect.
  for (const Case& c : cases) {
    EXPECT_EQ(controller_.resume(c.proof), c.refusal) << c.name;
    EXPECT_TRUE(controller_.state()->is_paused()) << c.name;
  }
}

TEST_F(PauseControllerTest, APauseInvalidatesEveryEarlierProof) {
  const ResumeProof before = valid();
  // Pausing at 5 lifts the floor from 0 to 5 and replaces the token, so `before` can no longer
  // match.
  controller_.pause(5);
  EXPECT_EQ(controller_.floor_revision(), 5u);
  EXPECT_NE(controller_.proof_token(), *before.ownership_fence);
  EXPECT_EQ(controller_.resume(ResumeProof{controller_.proof_token(), 6, seq_}),
            ProofRefusal::StaleFence);  // no status issued since the pause
  controller_.pause(2);                 // a lower floor never lowers it
  EXPECT_EQ(controller_.floor_revision(), 5u);
}

// begin(true) closes the gate and moves its epoch from 0 to 1, while seq_ was issued under epoch
// 0.
TEST_F(PauseControllerTest, AStatusFromAnEarlierEpochCannotReopenTheGate) {
  // Closed again behind the controller's back (the proof still lists seq 1): no code
  // can do this, yet the controller still checks the epoch.
  auto& gate = const_cast<PauseState&>(*controller_.state());
  gate.begin(true);
  EXPECT_EQ(controller_.resume(valid()), ProofRefusal::StaleFence);
  EXPECT_TRUE(gate.is_paused());
}

TEST_F(PauseControllerTest, OnlyTheEightNewestStatusesCount) {
  // Ten statuses are issued in all, seq 1 to 9; seq 1 falls out of the newest eight, and seq 2 is
  // still inside them.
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

// peek() must agree with the locked snapshot() after every change; begin(false) moves to epoch 2
// and leaves the gate open.
TEST(PauseStateTest, APeekSeesEveryChangeAndNeverWaitsForASendStep) {
  PauseState gate;
  auto same = [&gate] {
    const PauseState::Snapshot locked = gate.snapshot();
    const PauseState::Snapshot peeked = gate.peek();
    return locked.epoch == peeked.epoch && locked.open == peeked.open;
  };
  EXPECT_TRUE(same());
  EXPECT_FALSE(gate.peek().open);
  ASSERT_TRUE(gate.reopen_if(0));
  EXPECT_TRUE(same());
  EXPECT_TRUE(gate.peek().open);
  gate.begin(true);
  EXPECT_TRUE(same());
  EXPECT_EQ(gate.peek().epoch, 1u);
  EXPECT_FALSE(gate.peek().open);
  gate.begin(false);
  EXPECT_TRUE(same());
  EXPECT_TRUE(gate.peek().open);

  // A send step holds the lock until the main thread has peeked.
  std::promise<void> in_step;
  std::promise<void> peeked;
  // The gated step holds the gate's lock until the main thread signals, so a peek that needed that
  // lock would deadlock here.
  std::thread sender([&] {
    EXPECT_TRUE(gate.gated(2, [&] {
      in_step.set_value();
      peeked.get_future().wait();
    }));
  });
  in_step.get_future().wait();
  // Taken while the sender is inside its step: the peek returns anyway and sees the open gate at
  // epoch 2.
  const PauseState::Snapshot during = gate.peek();
  peeked.set_value();
  sender.join();
  EXPECT_EQ(during.epoch, 2u);
  EXPECT_TRUE(during.open);
}

// A new capture starts paused; opening it needs a fresh status and floor 1 above the initial floor
// 0.
TEST(CapturePrivacyTest, PausedFollowsTheGateItself) {
  CapturePrivacy privacy;
  EXPECT_TRUE(privacy.paused());
  const std::uint64_t seq = privacy.issue_status();
  ASSERT_EQ(privacy.open_gate(ResumeProof{privacy.controller().proof_token(), 1, seq}),
            std::nullopt);
  EXPECT_FALSE(privacy.paused());
  EXPECT_EQ(privacy.gate_now().epoch, privacy.gate()->snapshot().epoch);
  // Closed behind the capture's back (no code does this): paused() still tells the gate.
  const_cast<PauseState&>(*privacy.gate()).begin(true);
  EXPECT_TRUE(privacy.paused());
  EXPECT_EQ(privacy.gate_now().epoch, 1u);
}

// changes() counts the open and the close but not the refused proof; the generation starts at 1
// and only advance_generation() moves it, here to 2.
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
  // Closing the gate does not move the floor that the accepted proof set to 1.
  EXPECT_EQ(privacy.controller().floor_revision(), 1u);  // kept without a page floor
  EXPECT_EQ(privacy.changes(), 2u);
  EXPECT_EQ(privacy.generation(), 1u);
  EXPECT_EQ(privacy.advance_generation(), 2u);
}

}  // namespace
}  // namespace zarn::host
