#pragma once

// The privacy gate of a capture and the proof a resume must present.
//
// `PauseState` is shared with the capture's socket task: the task sends audio through
// an open gate only while holding its lock, so a pause (`begin`) never interleaves
// with such a send, and audio stamped before a pause is never sent after it.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zarn::host {

class PauseState {
 public:
  struct Snapshot {
    std::uint64_t epoch = 0;
    bool open = false;
  };

  // A new epoch; the gate is open only when not `paused`.
  void begin(bool paused);
  // Opens the gate if `epoch` is still the current one; false (changing nothing) when
  // the gate has been closed again since.
  bool reopen_if(std::uint64_t epoch);
  bool is_paused() const;
  Snapshot snapshot() const;

  // Runs `send` while holding the lock, only if the gate is open at `epoch`; returns
  // whether it ran. The socket task's one step of an open-gate send.
  template <class F>
  bool gated(std::uint64_t epoch, F&& send) {
    std::lock_guard lock(mutex_);
    if (!open_ || epoch_ != epoch) return false;
    send();
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t epoch_ = 0;
  bool open_ = false;
};

// A random version-4 UUID in its 36-character lower-case hyphenated form.
std::string new_uuid_text();

// The privacy record the page sees in statuses and acknowledgements.
struct PrivacyRecord {
  std::uint64_t floor_revision = 0;
  std::string ownership_fence;
  std::uint64_t status_seq = 0;
  bool paused = true;  // "paused" while the gate is closed, else "released"
};

// Why a resume proof was rejected.
enum class ProofRefusal : std::uint8_t { StaleFloor, StaleFence };

// The envelope values a resume quotes.
struct ResumeProof {
  std::optional<std::string> ownership_fence;
  std::optional<std::uint64_t> floor_revision;
  std::optional<std::uint64_t> status_seq;
};

// Per capture: the proof token, the statuses issued since the last pause, the floor
// revision and the gate. Starts closed at epoch 0.
class PauseController {
 public:
  // How many issued statuses a resume may quote.
  static constexpr std::size_t kIssuedKept = 8;

  PauseController();

  // Closes the gate with a new epoch, raises the floor to `floor_revision` if higher,
  // replaces the proof token and forgets the issued statuses.
  void pause(std::uint64_t floor_revision);
  // Checks the proof and reopens the gate at the epoch of the quoted status.
  std::optional<ProofRefusal> resume(const ResumeProof& proof);
  // Records a status about to be published; returns its status_seq.
  std::uint64_t issue_status();

  PrivacyRecord privacy() const;
  const std::string& proof_token() const { return proof_token_; }
  std::uint64_t floor_revision() const { return floor_revision_; }
  std::uint64_t status_seq() const { return status_seq_; }
  const std::shared_ptr<PauseState>& state() const { return state_; }

 private:
  struct Issued {
    std::uint64_t status_seq;
    std::uint64_t epoch;
  };

  std::string proof_token_;
  std::deque<Issued> issued_;
  std::shared_ptr<PauseState> state_;
  std::uint64_t floor_revision_ = 0;
  std::uint64_t status_seq_ = 0;
};

}  // namespace zarn::host
