#pragma once

// The records of one capture and of the work the session runs for it: the capture
// itself with its two channel stages, its phase and its socket link; the pending start
// and pause; the privacy drain; the source-setup jobs and their outcome.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "connection/session_contract.hpp"
#include "core/audio_frame.hpp"
#include "core/level.hpp"
#include "core/uuid.hpp"
#include "native_messaging/host_event.hpp"
#include "privacy/privacy_gate.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "session/capture_services.hpp"
#include "session/channel.hpp"
#include "session/playout_buffer.hpp"
#include "session/timer.hpp"

namespace zarn::host {

// The phase of the current capture. Only AwaitingToken carries data: the deadline for
// the page's fresh token and the reason the socket was lost.
struct CapturePhase {
  enum class Kind : std::uint8_t { Starting, Admitted, Streaming, AwaitingToken, Stopping };

  Kind kind = Kind::Starting;
  runtime::Instant deadline{};             // AwaitingToken
  std::optional<DisconnectReason> reason;  // AwaitingToken

  static CapturePhase of(Kind kind) { return CapturePhase{kind, {}, std::nullopt}; }
  static CapturePhase awaiting_token(runtime::Instant deadline, DisconnectReason reason) {
    return CapturePhase{Kind::AwaitingToken, deadline, std::move(reason)};
  }
  bool is(Kind other) const { return kind == other; }

  bool operator==(const CapturePhase&) const = default;
};

// A capture's link to its socket task.
struct SocketLink {
  enum class State : std::uint8_t { Connecting, Admitted };

  OutboundSender outbound;         // released to let the task see its queue end
  runtime::JoinHandle<void> task;  // aborts the task or tells whether it has finished
  State state = State::Connecting;
  std::shared_ptr<OutboundHandoff> handoff = nullptr;  // shared with the task
};

// One analysed arrival of a chunk: how far behind the playout it was and how much of
// it came too late. Samples at 16 kHz.
struct LateRecord {
  runtime::Instant at{};
  core::Int128 behind;
  std::uint64_t delay = 0;  // the playout delay in force
  std::uint64_t late = 0;
  std::uint64_t need = 0;
  bool significant = false;
  bool starts_run = false;
};

// One channel's playout stage: its open source, the chunks placed on the channel's
// timeline waiting to be played, the lateness history that decides the playout delay,
// the level meter and the counters the capture's end reports. Positions are samples at
// 16 kHz from the stage's creation.
struct ChannelStage {
  // The level meter's window: the status message's level is the RMS of the last 250 ms.
  static constexpr std::uint32_t kLevelWindowMs = 250;

  SourceDescription description;
  std::unique_ptr<CaptureSource> source;
  std::optional<std::string> softphone_name;
  bool no_softphone = false;

  core::ChunkTimeline timeline;  // the anchor; unanchored until the first chunk
  core::LevelMeter level{core::kPipelineSampleRate, kLevelWindowMs};
  runtime::Instant started_at{};  // origin of the timeline
  runtime::Instant last_audio_at{};
  std::optional<runtime::Instant> run_started_at;  // start of the current late run
  std::uint64_t cursor = 0;                        // playout position of the next block
  std::optional<std::uint64_t> minimum_margin;     // samples
  core::Int128 latest_end = core::Int128::min();   // furthest end of any placed chunk
  PlayoutBuffer buffer;                            // by playout position
  std::deque<LateRecord> arrival_history;          // last 10 s, oldest first

  std::uint64_t chunks = 0;
  std::uint64_t late_dropped = 0;
  std::uint64_t late_trimmed_samples = 0;
  std::uint64_t early_dropped = 0;
  std::uint64_t backlog_drops = 0;

  bool first_audio = false;
  bool source_lost = false;
  bool force_reopen = false;
  bool heard_nonzero = false;
  bool trim_warned = false;

  // Anchored with a capture time: only then is lateness analysed.
  bool anchored_with_time() const { return timeline.anchor && timeline.anchor->has_time; }
};

// A block made before the capture's first socket admission, waiting to be forwarded.
struct HeldFrame {
  std::vector<std::int16_t> samples;
  std::uint64_t epoch = 0;
  std::uint64_t privacy_changes = 0;
  SourceChannel channel = SourceChannel::Mic;
};

// The one current capture.
struct Capture {
  Capture(ChannelStage mic_stage, ChannelStage system_stage, runtime::Instant start);

  PerChannel<ChannelStage> stages;
  CapturePrivacy privacy;  // the gate, the proof, the privacy-change counter, the generation
  std::deque<HeldFrame> held_audio;
  runtime::Instant last_rebind_check;
  PeriodicTimer capture_tick;  // first at start + 128 ms, then every 64 ms, catching up
  std::optional<runtime::Instant> discard_boundary;
  std::optional<runtime::Instant> first_admission;
  std::optional<runtime::Instant> next_rebind_check;
  std::optional<runtime::Instant> stop_deadline;
  core::Uuid session_id;
  std::optional<std::string_view> fallback_label;
  core::Int128 replay_floor;
  std::uint64_t playout_delay = 0;  // samples at 16 kHz
  std::string handle;               // a random version-4 UUID text
  std::string api_host;
  PerChannel<std::optional<std::string>> device_ids;  // as the start asked for them
  CapturePhase phase;
  std::optional<SocketLink> socket;
  // The bearer tokens the capture's sockets were opened with, newest first: the current
  // one and up to kEarlierTokensKept it replaced. Never logged.
  std::vector<std::string> tokens;
  bool rebound = false;

  ChannelStage& stage(SourceChannel channel) { return stages[channel]; }
  const ChannelStage& stage(SourceChannel channel) const { return stages[channel]; }
};

// A start whose devices are being opened.
struct PendingStart {
  std::string request_id;
  std::string token;  // never logged
  std::string api_host;
  PerChannel<std::optional<std::string>> device_ids;  // System's always absent for a page start
  core::Uuid session_id;
};

// The one pause whose socket barrier is running.
struct PendingPause {
  std::string capture;
  std::string request_id;
  std::uint64_t socket_task_id = 0;
  runtime::JoinHandle<bool> barrier;
  std::uint64_t generation = 0;
  // The barrier's socket ended while the barrier ran: its reason waits for the pause's
  // acknowledgement, so the page hears of the pause before it is asked for a token.
  std::optional<DisconnectReason> socket_end;
};

// A request waiting for the privacy drain.
struct DrainRequest {
  enum class Kind : std::uint8_t { EmergencyStop, Reconcile, PauseAck };

  Kind kind = Kind::EmergencyStop;
  std::string request_id;
  std::string capture;            // Reconcile
  std::string query_incarnation;  // Reconcile
  std::uint64_t generation = 0;   // PauseAck
};

// The pending privacy drain.
struct Drain {
  std::vector<DrainRequest> requests;  // at most kMaxDrainRequests, answered in order
  runtime::Instant deadline;           // never moved while pending
  bool ends_capture = false;
};

// The outcome of a source-setup job.
struct SetupFailure {
  ErrorCode code = ErrorCode::Failed;
  std::string detail;
};
struct NotAttempted {};
using SideOutcome = std::variant<NotAttempted, OpenedSource, SetupFailure>;
struct SetupOutcome {
  std::optional<SetupFailure> failed;  // the whole job failed
  PerChannel<SideOutcome> sides;
  std::optional<RoutingReceiver> routing;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct DeviceOpenJob {
  runtime::JoinHandle<SetupOutcome> job;
  CancelFlag cancel;
};

struct RebindJob {
  runtime::JoinHandle<SetupOutcome> job;
  CancelFlag cancel;
  std::optional<runtime::Instant> deadline;
};

// A cancelled source-setup job whose outcome must still be released.
struct AbandonedJob {
  runtime::JoinHandle<SetupOutcome> job;
  CancelFlag cancel;
};

// The device lists of "tavrel.devices".
struct Inventory {
  std::vector<CaptureDevice> capture;
  std::vector<RenderSession> render_sessions;
};

// What the requests waiting for a job are told when it passes its deadline; the page
// has always been told the inventory's text for the diagnostics too.
inline constexpr std::string_view kJobTimedOut = "inventory timed out";

struct InventoryJob {
  static constexpr std::string_view kTimedOut = kJobTimedOut;

  std::vector<std::string> waiting;  // request ids in arrival order, at most 32
  runtime::Instant deadline;
  runtime::JoinHandle<Inventory> job;
};

// The diagnostics report as compact JSON text.
struct DiagnosticsJob {
  static constexpr std::string_view kTimedOut = kJobTimedOut;

  std::vector<std::string> waiting;
  runtime::Instant deadline;
  runtime::JoinHandle<std::string> job;
};

}  // namespace zarn::host
