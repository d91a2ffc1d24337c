#pragma once

// The session engine's one record. Built once at host start-up, then owned by the
// session loop: every handler runs on the loop's thread with exclusive access to it
// (debug builds check it). What other threads share (queue ends, the outbox, cancel
// flags, the privacy gate, the tray cell) sits inside behind handles of its own.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "config/allowlist.hpp"
#include "connection/session_contract.hpp"
#include "logging/log_targets.hpp"
#include "native_messaging/outbox.hpp"
#include "native_messaging/stdio.hpp"
#include "runtime/bounded_queue.hpp"
#include "runtime/clock.hpp"
#include "runtime/thread_checker.hpp"
#include "runtime/waker.hpp"
#include "session/blocking_executor.hpp"
#include "session/capture.hpp"
#include "session/capture_services.hpp"
#include "session/channel.hpp"
#include "session/timer.hpp"
#include "support/diagnose/diagnostics_service.hpp"
#include "support/tray/tray_status.hpp"

namespace zarn::host {

inline constexpr std::string_view kNoAudioFallbackVariable = "ZARN_TAVREL_NO_AUDIO_FALLBACK_S";
// How long a per-process call-audio source may deliver only zeros after the first
// admission before it is given up (the variable above overrides it). A trade-off: shorter
// could give up during an ordinary silence of the far end, longer loses more call audio
// when the source really delivers nothing.
inline constexpr std::uint64_t kDefaultNoAudioFallbackSeconds = 15;

using StdinReceiver = runtime::QueueReceiver<StdinEvent>;

// What the handlers run with besides the record: the clock and the loop's waker, where
// blocking jobs and asynchronous tasks go, and the neighbouring services.
struct SessionEnv {
  const runtime::Clock* clock = &runtime::SystemClock::instance();
  BlockingExecutor* blocking = nullptr;  // must outlive the session
  std::shared_ptr<ServerConnector> server;
  std::shared_ptr<DiagnosticsService> diagnostics;  // none: diagnostics unavailable
};

// What the session loop keeps between its passes.
struct LoopWakes {
  // The sources woken since a poll last found them empty, one bit per SessionEventKind
  // (bit 0, a wake of the untagged waker, stands for every source). All at first.
  runtime::WakeTags fired = ~runtime::WakeTags{0};
  bool outbox_watched = false;  // the outbox's failure wakes the loop's waker
  bool stdin_held = false;      // a page frame waits in the stdin queue for outbox room
  // Whether the last look at the jobs' slots found a job, a pending pause or a drain:
  // only then does the loop watch them and wait for their deadlines.
  bool jobs_seen = true;
};

struct Session {
  // What every pass of the loop looks at comes first, packed into a few cache lines: a
  // pass after a sleep finds them cold, and each line it touches costs a miss.
  SessionEnv env;
  runtime::Waker waker;  // on env.clock; every event source of the loop wakes it
  LoopWakes loop_wakes;
  runtime::ThreadChecker loop_thread;  // bound to the thread of the first handler
  std::shared_ptr<HostIo> host_io;
  StdinReceiver stdin_events;
  PerChannel<std::optional<AudioEventReceiver>> source_events;
  std::optional<SocketEventReceiver> socket_events;
  std::optional<SocketFinalReceiver> socket_end;
  std::optional<RoutingReceiver> routing;
  std::optional<PeriodicTimer> status_tick;  // 1 s while a capture exists
  std::optional<Drain> drain;
  // The requests of a completed drain still to be answered, in order, as the outbox
  // makes room for their answers.
  std::deque<DrainRequest> drain_answers;
  // Tasks and jobs whose end the privacy drain waits for.
  std::vector<runtime::TaskHandle> background;
  // Cancelled source-setup jobs whose outcome must still be released.
  std::vector<AbandonedJob> abandoned;
  std::optional<DeviceOpenJob> device_open_job;
  PerChannel<std::optional<RebindJob>> rebind_jobs;
  std::optional<InventoryJob> inventory_job;
  std::optional<DiagnosticsJob> diagnostics_job;
  std::optional<PendingPause> pending_pause;

  std::optional<Capture> capture;
  std::optional<PendingStart> pending_start;
  std::optional<runtime::JoinHandle<void>> connection_state_writer;  // the newest
  std::optional<TrayStatusSender> tray;
  ApiHostAllowlist allowlist;
  std::shared_ptr<CaptureServices> sources;  // the source-selection state

  std::uint64_t no_audio_fallback_s = kDefaultNoAudioFallbackSeconds;
  std::uint64_t learned_playout_delay = 0;  // samples at 16 kHz
  bool hello_accepted = false;

  runtime::Instant now() const {
    loop_thread.check();
    return env.clock->now();
  }
  BlockingExecutor& blocking() const {
    loop_thread.check();
    return *env.blocking;
  }
};

// The no-audio fallback from the variable's value: a decimal number with an optional
// leading "+", nothing else, not 0 and within 64 bits; otherwise 15.
std::uint64_t no_audio_fallback_seconds(const std::optional<std::string>& value);

// Reads ZARN_TAVREL_NO_AUDIO_FALLBACK_S once and fills the record: the given values in
// their places, every receiver, slot, timer and record absent, both lists empty.
// `env.blocking` must be set. Cannot fail.
Session build_session(ApiHostAllowlist allowlist, std::shared_ptr<CaptureServices> sources,
                      std::shared_ptr<HostIo> host_io, StdinReceiver stdin_events, SessionEnv env);

// Offers a status to the tray cell, when the session has one.
void offer_tray_status(Session& session, TrayStatus status);

}  // namespace zarn::host
