#pragma once

// The session loop: on every pass it looks after the background work, waits for the
// first of its event sources to be ready (polled in one fixed priority order), and
// hands exactly one event to its handler. It sleeps on the session's waker until an
// event or the nearest deadline; it ends only through one of its four exits, each of
// which tears the session down.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "audio/audio_event.hpp"
#include "core/exit_code.hpp"
#include "native_messaging/stdio.hpp"
#include "session/rebind.hpp"
#include "session/session.hpp"

namespace zarn::host {

// The outbox entries a page frame may need while it is handled: a hello gives a presence
// and an acknowledgement today; 4 leaves room for a stop's acknowledgement and two
// statuses. A frame is taken from the stdin queue only when that many fit.
inline constexpr std::size_t kPageCommandMaxEntries = 4;

// Which source an event came from. The number is the source's place in the polling
// order: the lower number wins when several sources are ready.
enum class SessionEventKind : std::uint8_t {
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

// The events of the loop, one type each; a queue source's item is none when its queue
// has closed.
namespace session_event {

template <class T>
using Item = std::optional<T>;

struct OutboxClosed {
  static constexpr SessionEventKind kind() { return SessionEventKind::OutboxClosed; }
};
// Due at the drain's deadline or 10 ms into the pass's wait; also ready while a completed
// drain's answers wait and the outbox has room for the next one.
struct DrainTick {
  static constexpr SessionEventKind kind() { return SessionEventKind::DrainTick; }
};
// The inventory, or a failure text: the job's death, or its slot's `kTimedOut`.
struct InventoryDone {
  std::expected<Inventory, std::string> result;
  static constexpr SessionEventKind kind() { return SessionEventKind::InventoryDone; }
};
// The report as compact JSON text, or a failure text as for the inventory.
struct DiagnosticsDone {
  std::expected<std::string, std::string> result;
  static constexpr SessionEventKind kind() { return SessionEventKind::DiagnosticsDone; }
};
struct DevicesOpened {
  runtime::JoinResult<SetupOutcome> outcome;
  static constexpr SessionEventKind kind() { return SessionEventKind::DevicesOpened; }
};
struct RebindDone {
  SourceChannel channel = SourceChannel::Mic;
  RebindResult result;
  SessionEventKind kind() const {
    return channel == SourceChannel::Mic ? SessionEventKind::MicRebindDone
                                         : SessionEventKind::SystemRebindDone;
  }
};
// A barrier task that died or was aborted counts as failed.
struct PauseBarrierDone {
  bool ok = false;
  static constexpr SessionEventKind kind() { return SessionEventKind::PauseBarrierDone; }
};
struct Stdin {
  Item<StdinEvent> item;
  static constexpr SessionEventKind kind() { return SessionEventKind::Stdin; }
};
struct Socket {
  Item<SocketEvent> item;
  static constexpr SessionEventKind kind() { return SessionEventKind::Socket; }
};
struct SocketTaskEnded {
  Item<DisconnectReason> item;
  static constexpr SessionEventKind kind() { return SessionEventKind::SocketTaskEnded; }
};
struct Source {
  SourceChannel channel = SourceChannel::Mic;
  Item<audio::AudioEvent> item;
  SessionEventKind kind() const {
    return channel == SourceChannel::Mic ? SessionEventKind::MicSource
                                         : SessionEventKind::SystemSource;
  }
};
struct Routing {
  Item<RoutingEvent> item;
  static constexpr SessionEventKind kind() { return SessionEventKind::Routing; }
};
struct CaptureTick {
  static constexpr SessionEventKind kind() { return SessionEventKind::CaptureTick; }
};
struct StatusTick {
  static constexpr SessionEventKind kind() { return SessionEventKind::StatusTick; }
};

}  // namespace session_event

using SessionEvent =
    std::variant<session_event::OutboxClosed, session_event::DrainTick,
                 session_event::InventoryDone, session_event::DiagnosticsDone,
                 session_event::DevicesOpened, session_event::RebindDone,
                 session_event::PauseBarrierDone, session_event::Stdin, session_event::Socket,
                 session_event::SocketTaskEnded, session_event::Source, session_event::Routing,
                 session_event::CaptureTick, session_event::StatusTick>;

SessionEventKind kind_of(const SessionEvent& event);

// When the drain tick of a pass is due: the drain's deadline, or 10 ms after the pass
// began to wait if earlier; never without a pending drain.
runtime::Instant drain_tick_due(const Session& session, runtime::Instant wait_began);

// The first ready event source in priority order, taking its event (a due timer fires);
// none when no source is ready at `now`. Page frames wait in the stdin queue while the
// outbox lacks room for kPageCommandMaxEntries (the session's waker is then woken when
// the writer frees room); the end of input and a framing error never wait. The end of
// the inventory job waits in the same way for the room its answers need.
std::optional<SessionEvent> poll_session_events(Session& session, runtime::Instant now,
                                                runtime::Instant drain_due);

// The nearest instant at which a timed source becomes ready; the jobs' deadlines and the
// drain's count only while the loop's last look at them found one.
runtime::Instant next_session_deadline(const Session& session, runtime::Instant drain_due);

// Attaches the session's waker to every present event source.
void watch_session_events(Session& session);

// Runs the handler of one event; an exit tears the session down and returns its code:
// Clean at the end of input, Fatal after a framing error, a failed outbox or a privacy
// drain that timed out.
std::optional<core::ExitCode> dispatch_session_event(Session& session, SessionEvent event);

// One pass: background work, the wait for the first ready event, its handler.
std::optional<core::ExitCode> run_one_pass(Session& session);

// Passes until an exit; the session is torn down when this returns.
core::ExitCode run_host_loop(Session& session);

}  // namespace zarn::host
