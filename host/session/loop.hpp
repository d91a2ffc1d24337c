#pragma once

// The session loop: on every pass it looks after the background work, waits for the
// first of its event sources to be ready (polled in one fixed priority order), and
// hands exactly one event to its handler. It sleeps on the session's waker until an
// event or the nearest deadline; it ends only through one of its four exits, each of
// which tears the session down.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "audio/audio_event.hpp"
#include "host/session/rebind.hpp"
#include "host/session/session.hpp"
#include "host/stdio.hpp"

namespace zarn::host {

// The result of the loop; its number is the host's exit code.
enum class HostExit : std::uint8_t { Clean = 0, Fatal = 2 };
// "Clean" or "Fatal".
std::string_view to_string(HostExit exit);

// One event of the loop. The kind's number is its place in the polling order: the lower
// number wins when several sources are ready.
struct SessionEvent {
  enum class Kind : std::uint8_t {
    OutboxClosed = 1,
    DrainTick = 2,
    InventoryDone = 3,
    DiagnosticsDone = 4,
    DevicesOpened = 6,
    MicRebindDone = 7,
    SystemRebindDone = 8,
    PauseBarrierDone = 9,
    Stdin = 11,
    Socket = 12,
    SocketTaskEnded = 13,
    MicSource = 14,
    SystemSource = 15,
    Routing = 16,
    CaptureTick = 17,
    StatusTick = 18,
  };
  // What a queue source yields: an item, or none when its queue has closed.
  template <class T>
  using Item = std::optional<T>;

  using Payload =
      std::variant<std::monostate, std::expected<Inventory, std::string>,  // InventoryDone
                   std::expected<std::string, std::string>,                // DiagnosticsDone
                   runtime::JoinResult<SetupOutcome>,                      // DevicesOpened
                   RebindResult,                                           // *RebindDone
                   bool,                                                   // PauseBarrierDone
                   Item<StdinEvent>,                                       // Stdin
                   Item<SocketEvent>,                                      // Socket
                   Item<DisconnectReason>,                                 // SocketTaskEnded
                   Item<audio::AudioEvent>,                                // *Source
                   Item<RoutingEvent>>;                                    // Routing

  Kind kind;
  Payload payload;
};

// When the drain tick of a pass is due: the drain's deadline, or 10 ms after the pass
// began to wait if earlier; never without a pending drain.
runtime::Instant drain_tick_due(const Session& session, runtime::Instant wait_began);

// The first ready event source in priority order, taking its event (a due timer fires);
// none when no source is ready at `now`.
std::optional<SessionEvent> poll_session_events(Session& session, runtime::Instant now,
                                                runtime::Instant drain_due);

// The nearest instant at which a timed source becomes ready.
runtime::Instant next_session_deadline(const Session& session, runtime::Instant drain_due);

// Attaches the session's waker to every present event source.
void watch_session_events(Session& session);

// Turns abandoned source-setup jobs into background jobs that wait for them and release
// what they produced, and drops finished tasks from the background list.
void spawn_deferred_tasks(Session& session);

// The capture tick: the stop deadline, the audio step, the token deadline, the no-audio
// fallback and the rebind check.
void run_capture_tick(Session& session);

// Runs the handler of one event; an exit tears the session down and returns its code.
std::optional<HostExit> dispatch_session_event(Session& session, SessionEvent event);

// One pass: background work, the wait for the first ready event, its handler.
std::optional<HostExit> run_one_pass(Session& session);

// Passes until an exit; the session is torn down when this returns.
HostExit run_host_loop(Session& session);

}  // namespace zarn::host
