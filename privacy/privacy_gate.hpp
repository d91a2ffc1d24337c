#pragma once

// The privacy gate of a capture: while it is closed no audio of the user may leave the
// machine unaltered. This module holds everything that decides it.
//
// - `PauseState`, the gate itself, shared with the capture's socket task: the task
//   sends audio through an open gate only while holding its lock, so a closing
//   (`begin`) never interleaves with such a send, and audio stamped before a closing
//   is never sent after it.
// - `PauseController`, the proof a resume must present: the proof token, the statuses
//   issued since the last pause and the floor revision.
// - `CapturePrivacy`, what a capture holds of its privacy: the controller, the
//   privacy-change counter shared with the socket task and the pause generation the
//   page quotes. Its `close_gate` is the one way a capture's gate closes, whatever the
//   reason; "paused" is the gate's own state and is held nowhere else.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zarn::host {

// Whether the page's audio may flow: "paused" while the gate is closed.
enum class PrivacyPhase : std::uint8_t { Paused, Released };

// The privacy record the page sees in every status.
struct PrivacyState {
  std::uint64_t floor_revision = 0;
  std::string ownership_fence{};
  std::uint64_t status_seq = 0;
  PrivacyPhase state = PrivacyPhase::Paused;

  friend bool operator==(const PrivacyState&, const PrivacyState&) = default;
};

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
  // The same as snapshot(), without the lock: the state the latest change left, never
  // waiting for a send step that holds the lock. For the thread that opens and closes
  // the gate (the session's), to which it gives exactly what the lock would.
  Snapshot peek() const { return unpack(word_.load(std::memory_order_seq_cst)); }

  // Runs `send` while holding the lock, only if the gate is open at `epoch`; returns
  // whether it ran. The socket task's one step of an open-gate send.
  template <class F>
  bool gated(std::uint64_t epoch, F&& send) const {
    std::lock_guard lock(mutex_);
    if (!open_ || epoch_ != epoch) return false;
    send();
    return true;
  }

 private:
  // epoch_ and open_ as one word (epoch << 1 | open), stored under the lock by every
  // change. An epoch grows by one per pause: it never reaches 2^63.
  static std::uint64_t pack(std::uint64_t epoch, bool open) {
    return epoch << 1 | static_cast<std::uint64_t>(open);
  }
  static Snapshot unpack(std::uint64_t word) { return Snapshot{word >> 1, (word & 1) != 0}; }
  void publish_locked() { word_.store(pack(epoch_, open_), std::memory_order_seq_cst); }

  mutable std::mutex mutex_;
  std::uint64_t epoch_ = 0;
  bool open_ = false;
  std::atomic<std::uint64_t> word_{0};  // closed at epoch 0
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
// revision and the gate. Starts closed at epoch 0. Used on one thread (the session's),
// which reads the gate it changes with PauseState::peek.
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

  // The privacy record the page sees: "paused" while the gate is closed.
  PrivacyState privacy() const;
  const std::string& proof_token() const { return proof_token_; }
  std::uint64_t floor_revision() const { return floor_revision_; }
  std::uint64_t status_seq() const { return status_seq_; }
  // The gate, for those that only read it or send through it: only the controller's
  // pause closes it and only its resume opens it.
  std::shared_ptr<const PauseState> state() const { return state_; }
  // The gate's state on the controller's own thread, without its lock (PauseState::peek).
  PauseState::Snapshot gate_now() const { return state_->peek(); }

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

using PrivacyChangeCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// A capture's privacy. A new capture is paused: gate closed at epoch 0, floor revision
// 0, privacy-change counter 0, pause generation 1.
//
// The privacy-change counter grows by 1 at every change of the gate, so that the socket
// task can tell audio stamped before a change from audio stamped after it. The pause
// generation moves separately: a page pause moves it only after the pause passed its
// checks, while the gate must close before them; an emergency stop, a socket loss or
// the host's exit close the gate without moving it.
class CapturePrivacy {
 public:
  CapturePrivacy();

  // Closes the gate: a new epoch and proof token, the issued statuses forgotten, the
  // floor raised to `page_floor` when the page quoted one (else kept), and the
  // privacy-change counter grown by 1. The one way a capture's gate closes.
  void close_gate(std::optional<std::uint64_t> page_floor = std::nullopt);
  // Checks a resume's proof; when it holds, the gate reopens at the epoch of the quoted
  // status and the privacy-change counter grows by 1.
  std::optional<ProofRefusal> open_gate(const ResumeProof& proof);
  // The next pause generation: a pause that passed its checks, a resume, a fresh token.
  std::uint64_t advance_generation() { return ++generation_; }
  // Records a status about to be published; returns its status_seq.
  std::uint64_t issue_status() { return controller_.issue_status(); }

  // True while the gate is closed: the playout stage then builds silent frames. The
  // capture's thread is the one that opens and closes its gate: it reads it without
  // waiting for the socket task's send step (PauseState::peek).
  bool paused() const { return !gate_now().open; }
  // The gate's epoch and state, read the same way.
  PauseState::Snapshot gate_now() const { return controller_.gate_now(); }
  std::uint64_t generation() const { return generation_; }
  std::uint64_t changes() const { return changes_->load(); }
  PrivacyState record() const { return controller_.privacy(); }
  const PauseController& controller() const { return controller_; }

  // What the socket task shares.
  std::shared_ptr<const PauseState> gate() const { return controller_.state(); }
  const PrivacyChangeCounter& change_counter() const { return changes_; }

 private:
  PauseController controller_;
  PrivacyChangeCounter changes_;
  std::uint64_t generation_ = 1;
};

}  // namespace zarn::host
