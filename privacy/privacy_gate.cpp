/*
 * Implements the capture's privacy gate. PauseState changes its epoch and open flag under its
 * mutex and republishes both as one atomic word, so peeks need no lock. PauseController puts the
 * resume proof on top: a pause closes the gate, renews the token and forgets the issued statuses.
 * A resume must quote that token, a strictly higher floor and a status that is still kept.
 * CapturePrivacy bumps its shared change counter after each change of the gate.
 */
#include "privacy/privacy_gate.hpp"

#include "platform/api/random.hpp"

namespace zarn::host {

void PauseState::begin(bool paused) {
  std::lock_guard lock(mutex_);
  // A new epoch on every call, so a status stamped with an older epoch can no longer reopen the
  // gate.
  ++epoch_;
  open_ = !paused;
  publish_locked();
}

bool PauseState::reopen_if(std::uint64_t epoch) {
  std::lock_guard lock(mutex_);
  if (epoch != epoch_) return false;
  open_ = true;
  publish_locked();
  return true;
}

bool PauseState::is_paused() const {
  std::lock_guard lock(mutex_);
  return !open_;
}

PauseState::Snapshot PauseState::snapshot() const {
  std::lock_guard lock(mutex_);
  return Snapshot{epoch_, open_};
}

PauseController::PauseController()
    : proof_token_(platform::random_uuid().to_string()), state_(std::make_shared<PauseState>()) {}

void PauseController::pause(std::uint64_t floor_revision) {
  state_->begin(true);
  if (floor_revision > floor_revision_) floor_revision_ = floor_revision;
  proof_token_ = platform::random_uuid().to_string();
  issued_.clear();
}

std::optional<ProofRefusal> PauseController::resume(const ResumeProof& proof) {
  if (!proof.ownership_fence || *proof.ownership_fence != proof_token_) {
    return ProofRefusal::StaleFence;
  }
  // The floor must strictly rise: at floor 5, a proof quoting 5 is refused, while 6 is accepted
  // and becomes the new floor.
  if (!proof.floor_revision || *proof.floor_revision <= floor_revision_) {
    return ProofRefusal::StaleFloor;
  }
  if (issued_.empty() || !proof.status_seq) return ProofRefusal::StaleFence;
  const Issued* quoted = nullptr;
  for (const Issued& issued : issued_) {
    if (issued.status_seq == *proof.status_seq) {
      quoted = &issued;
      break;
    }
  }
  if (quoted == nullptr) return ProofRefusal::StaleFence;
  // Reopens only if no new epoch began after the quoted status was issued.
  if (!state_->reopen_if(quoted->epoch)) return ProofRefusal::StaleFence;
  floor_revision_ = *proof.floor_revision;
  return std::nullopt;
}

std::uint64_t PauseController::issue_status() {
  ++status_seq_;
  issued_.push_back(Issued{status_seq_, state_->peek().epoch});
  while (issued_.size() > kIssuedKept) issued_.pop_front();
  return status_seq_;
}

PrivacyState PauseController::privacy() const {
  return PrivacyState{floor_revision_, proof_token_, status_seq_,
                      state_->peek().open ? PrivacyPhase::Released : PrivacyPhase::Paused};
}

CapturePrivacy::CapturePrivacy() : changes_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

void CapturePrivacy::close_gate(std::optional<std::uint64_t> page_floor) {
  // Without a page floor the current floor is passed, which pause leaves unchanged.
  controller_.pause(page_floor.value_or(controller_.floor_revision()));
  changes_->fetch_add(1);
}

std::optional<ProofRefusal> CapturePrivacy::open_gate(const ResumeProof& proof) {
  std::optional<ProofRefusal> refusal = controller_.resume(proof);
  // A refused proof changes nothing, so the counter moves only on success.
  if (!refusal) changes_->fetch_add(1);
  return refusal;
}

}  // namespace zarn::host
