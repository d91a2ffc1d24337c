#include "session/loop.hpp"

#include <algorithm>
#include <utility>

#include "core/log.hpp"
#include "session/background_work.hpp"
#include "session/capture_start.hpp"
#include "session/capture_tick.hpp"
#include "session/drain.hpp"
#include "session/intake.hpp"
#include "session/pause_resume.hpp"
#include "session/playout.hpp"
#include "session/socket_link.hpp"
#include "session/status.hpp"
#include "session/teardown.hpp"
#include "session/waiting_requests.hpp"

namespace zarn::host {

SessionEventKind kind_of(const SessionEvent& event) {
  return std::visit([](const auto& e) { return e.kind(); }, event);
}

namespace {

namespace ev = session_event;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The next item of a queue source, or none when the queue has closed; nothing when it
// is empty (or absent).
template <class T>
std::optional<ev::Item<T>> next_item(runtime::QueueReceiver<T>& rx) {
  runtime::RecvResult<T> next = rx.try_recv();
  switch (next.status) {
    case runtime::RecvStatus::Received:
      return ev::Item<T>(std::move(*next.item));
    case runtime::RecvStatus::Closed:
      return ev::Item<T>();
    case runtime::RecvStatus::Empty:
    case runtime::RecvStatus::TimedOut:
      break;
  }
  return std::nullopt;
}
template <class T>
std::optional<ev::Item<T>> next_item(std::optional<runtime::QueueReceiver<T>>& rx) {
  if (!rx) return std::nullopt;
  return next_item(*rx);
}

// A job raced against its slot's deadline: its outcome first, then the deadline. The
// text of a job that died, or of the deadline (`Job::kTimedOut`), stands for a result.
template <class Job, class T>
[[nodiscard]] std::optional<std::expected<T, std::string>> job_result(std::optional<Job>& slot,
                                                                      runtime::Instant now) {
  if (!slot) return std::nullopt;
  if (std::optional<runtime::JoinResult<T>> outcome = slot->job.try_join()) {
    if (!*outcome) return std::unexpected(std::move(outcome->error().text));
    return std::move(**outcome);
  }
  if (now >= slot->deadline) return std::unexpected(std::string(Job::kTimedOut));
  return std::nullopt;
}

std::optional<RebindResult> rebind_result(std::optional<RebindJob>& slot, runtime::Instant now) {
  if (!slot) return std::nullopt;
  if (auto outcome = slot->job.try_join()) return RebindResult(std::move(*outcome));
  if (slot->deadline && now >= *slot->deadline) return RebindResult(RebindDeadline{});
  return std::nullopt;
}

// The tag a source's wakes carry: its place in the polling order.
unsigned tag_of(SessionEventKind kind) {
  return static_cast<unsigned>(kind);
}

runtime::WakeTags tag_bit(SessionEventKind kind) {
  return runtime::WakeTags{1} << tag_of(kind);
}

// The one mark of the jobs' slots, the pending pause and the drain (no source wakes with
// its tag). Set by an untagged wake (a job's end, the outbox's room), by a wait that
// reached its deadline while one of them existed, and by every handler but that of a
// source's audio (any other may start a job): a pass of the loop between those looks at
// none of their lines.
constexpr runtime::WakeTags kJobsMark = runtime::WakeTags{1} << (runtime::Waker::kMaxTag - 1);
static_assert(static_cast<unsigned>(SessionEventKind::StatusTick) < runtime::Waker::kMaxTag - 1);

bool any_job(const Session& session) {
  return session.drain || !session.drain_answers.empty() || session.inventory_job ||
         session.diagnostics_job || session.device_open_job ||
         std::ranges::any_of(
             session.rebind_jobs,
             [](const std::optional<RebindJob>& slot) { return slot.has_value(); }) ||
         session.pending_pause;
}

// Which wake-driven sources a poll looks at: those whose wake has come since a poll
// last found them empty. A source that yields an event stays marked, as it may hold
// more. The two ticks are looked at on every poll; the jobs' slots under their mark.
class SourceMarks {
 public:
  explicit SourceMarks(runtime::WakeTags& fired) : fired_(&fired) {}

  bool marked(SessionEventKind kind) const { return marked(tag_bit(kind)); }
  bool marked(runtime::WakeTags mark) const { return (*fired_ & mark) != 0; }
  void found_empty(SessionEventKind kind) { found_empty(tag_bit(kind)); }
  void found_empty(runtime::WakeTags mark) { *fired_ &= ~mark; }

 private:
  runtime::WakeTags* fired_;
};

// A queue source's next item when its mark says to look, unmarking it when empty.
template <class Receiver>
auto next_marked_item(Receiver& rx, SessionEventKind kind, SourceMarks& marks)
    -> decltype(next_item(rx)) {
  if (!marks.marked(kind)) return std::nullopt;
  auto item = next_item(rx);
  if (!item) marks.found_empty(kind);
  return item;
}

// The ends of the jobs and tasks the loop waits for, and the drain's tick.
std::optional<SessionEvent> poll_job_slots(Session& session, runtime::Instant now,
                                           runtime::Instant drain_due) {
  if ((session.drain && now >= drain_due) || drain_answers_ready(session)) return ev::DrainTick{};
  if (session.inventory_job && inventory_answers_fit(session)) {
    if (auto result = job_result<InventoryJob, Inventory>(session.inventory_job, now)) {
      return ev::InventoryDone{std::move(*result)};
    }
  }
  if (session.diagnostics_job && diagnostics_answers_fit(session)) {
    if (auto result = job_result<DiagnosticsJob, std::string>(session.diagnostics_job, now)) {
      return ev::DiagnosticsDone{std::move(*result)};
    }
  }
  if (session.device_open_job) {
    if (auto outcome = session.device_open_job->job.try_join()) {
      return ev::DevicesOpened{std::move(*outcome)};
    }
  }
  for (SourceChannel channel : kSourceChannels) {
    if (auto result = rebind_result(session.rebind_jobs[channel], now)) {
      return ev::RebindDone{channel, std::move(*result)};
    }
  }
  if (session.pending_pause) {
    if (auto outcome = session.pending_pause->barrier.try_join()) {
      return ev::PauseBarrierDone{*outcome && **outcome};
    }
  }
  return std::nullopt;
}

// The sources that come before the page's commands: the loop's exits and the jobs' slots.
[[gnu::hot]] std::optional<SessionEvent> poll_jobs(Session& session, runtime::Instant now,
                                                   runtime::Instant drain_due, SourceMarks& marks) {
  if (marks.marked(SessionEventKind::OutboxClosed)) {
    if (session.host_io->failed()) return ev::OutboxClosed{};
    marks.found_empty(SessionEventKind::OutboxClosed);
  }
  if (!marks.marked(kJobsMark)) return std::nullopt;
  if (auto event = poll_job_slots(session, now, drain_due)) return event;
  marks.found_empty(kJobsMark);
  session.loop_wakes.jobs_seen = any_job(session);
  return std::nullopt;
}

// The sources after the page's commands: the socket task, the sources, the routing
// monitor and the two ticks.
[[gnu::hot]] std::optional<SessionEvent> poll_streams(Session& session, runtime::Instant now,
                                                      SourceMarks& marks) {
  using Kind = SessionEventKind;
  if (auto item = next_marked_item(session.socket_events, Kind::Socket, marks)) {
    return ev::Socket{std::move(*item)};
  }
  if (auto item = next_marked_item(session.socket_end, Kind::SocketTaskEnded, marks)) {
    return ev::SocketTaskEnded{std::move(*item)};
  }
  for (SourceChannel channel : kSourceChannels) {
    const Kind kind = ev::Source{channel, {}}.kind();
    if (auto item = next_marked_item(session.source_events[channel], kind, marks)) {
      return ev::Source{channel, std::move(*item)};
    }
  }
  if (auto item = next_marked_item(session.routing, Kind::Routing, marks)) {
    return ev::Routing{std::move(*item)};
  }
  if (session.capture && session.capture->capture_tick.ready(now)) {
    session.capture->capture_tick.fire(now);
    return ev::CaptureTick{};
  }
  if (session.status_tick && session.status_tick->ready(now)) {
    session.status_tick->fire(now);
    return ev::StatusTick{};
  }
  return std::nullopt;
}

// What the stdin queue's front allows: anything but a page frame (the end of input, a
// framing error) is taken at once; a frame only while the outbox has room for the
// answers it can produce. Otherwise the session's waker is woken when the writer frees
// room, and the frame waits in the queue, holding the browser back. Judged on the front
// as seen: an item queued after the look is judged on the next one (its send wakes the
// loop), so a frame never skips the room check.
enum class StdinFront : std::uint8_t { Empty, Ready, Held };

[[gnu::hot]] StdinFront look_at_stdin(Session& session) {
  // Read before the look: a queue closed by then holds every item it ever will, so an
  // empty look means the end of input is next.
  const bool closed = session.stdin_events.closed();
  bool frame_first = false;
  bool seen = false;
  session.stdin_events.for_each_queued([&](const StdinEvent& event) {
    if (!seen) frame_first = std::holds_alternative<StdinFrame>(event);
    seen = true;
  });
  if (!seen) return closed ? StdinFront::Ready : StdinFront::Empty;
  if (!frame_first) return StdinFront::Ready;
  return session.host_io->has_room_for(kPageCommandMaxEntries, session.waker) ? StdinFront::Ready
                                                                              : StdinFront::Held;
}

std::optional<core::ExitCode> on_stdin(Session& session, ev::Item<StdinEvent> item) {
  if (item) {
    if (auto* frame = std::get_if<StdinFrame>(&*item)) {
      handle_page_command(session, frame->body);
      return std::nullopt;
    }
    if (auto* framing = std::get_if<StdinFramingError>(&*item)) {
      ZARN_ERROR(kSessionLogTarget, "fatal native messaging framing error",
                 display("error", framing->error.text));
      return core::ExitCode::Fatal;
    }
  }
  ZARN_INFO(kSessionLogTarget, "stdin closed; stopping everything");
  return core::ExitCode::Clean;
}

// The handler of one event; an exit code when the loop must end.
[[gnu::hot]] std::optional<core::ExitCode> handle_event(Session& session, SessionEvent event) {
  using Exit = std::optional<core::ExitCode>;
  return std::visit(Overloaded{
                        [](ev::OutboxClosed&) -> Exit { return core::ExitCode::Fatal; },
                        [&](ev::DrainTick&) -> Exit {
                          if (on_drain_deadline(session)) return core::ExitCode::Fatal;
                          return std::nullopt;
                        },
                        [&](ev::InventoryDone& e) -> Exit {
                          on_inventory_done(session, std::move(e.result));
                          return std::nullopt;
                        },
                        [&](ev::DiagnosticsDone& e) -> Exit {
                          on_diagnostics_done(session, std::move(e.result));
                          return std::nullopt;
                        },
                        [&](ev::DevicesOpened& e) -> Exit {
                          on_devices_opened(session, std::move(e.outcome));
                          return std::nullopt;
                        },
                        [&](ev::RebindDone& e) -> Exit {
                          on_rebind_done(session, e.channel, std::move(e.result));
                          return std::nullopt;
                        },
                        [&](ev::PauseBarrierDone& e) -> Exit {
                          on_pause_barrier_deadline(session, e.ok);
                          return std::nullopt;
                        },
                        [&](ev::Stdin& e) -> Exit { return on_stdin(session, std::move(e.item)); },
                        [&](ev::Socket& e) -> Exit {
                          if (e.item) {
                            on_socket_event(session, std::move(*e.item));
                          } else {
                            session.socket_events.reset();
                          }
                          return std::nullopt;
                        },
                        [&](ev::SocketTaskEnded& e) -> Exit {
                          on_socket_task_ended(session, std::move(e.item));
                          return std::nullopt;
                        },
                        [&](ev::Source& e) -> Exit {
                          if (e.item) {
                            on_source_event(session, e.channel, std::move(*e.item));
                          } else {
                            on_source_closed(session, e.channel);
                          }
                          return std::nullopt;
                        },
                        [&](ev::Routing& e) -> Exit {
                          if (e.item) {
                            on_routing_event(session, *e.item);
                          } else {
                            session.routing.reset();
                          }
                          return std::nullopt;
                        },
                        [&](ev::CaptureTick&) -> Exit {
                          run_capture_tick(session);
                          return std::nullopt;
                        },
                        [&](ev::StatusTick&) -> Exit {
                          publish_status(session, kStateFromPhase);
                          return std::nullopt;
                        },
                    },
                    event);
}

}  // namespace

[[gnu::hot]] runtime::Instant drain_tick_due(const Session& session, runtime::Instant wait_began) {
  if (!session.drain) return runtime::kNoDeadline;
  return std::min(session.drain->deadline, wait_began + kDrainTickPeriod);
}

namespace {

// The first ready source among those `marks` says to look at, in priority order.
[[gnu::hot]] std::optional<SessionEvent> poll_marked(Session& session, runtime::Instant now,
                                                     runtime::Instant drain_due,
                                                     SourceMarks& marks) {
  if (auto event = poll_jobs(session, now, drain_due, marks)) return event;
  if (marks.marked(SessionEventKind::Stdin)) {
    const StdinFront front = look_at_stdin(session);
    session.loop_wakes.stdin_held = front == StdinFront::Held;
    if (front == StdinFront::Ready) {
      if (auto item = next_item(session.stdin_events)) return ev::Stdin{std::move(*item)};
    }
    marks.found_empty(SessionEventKind::Stdin);
  }
  return poll_streams(session, now, marks);
}

}  // namespace

std::optional<SessionEvent> poll_session_events(Session& session, runtime::Instant now,
                                                runtime::Instant drain_due) {
  runtime::WakeTags every_source = ~runtime::WakeTags{0};
  SourceMarks marks(every_source);
  return poll_marked(session, now, drain_due, marks);
}

[[gnu::hot]] runtime::Instant next_session_deadline(const Session& session,
                                                    runtime::Instant drain_due) {
  runtime::Instant next = runtime::kNoDeadline;
  auto consider = [&next](runtime::Instant instant) { next = std::min(next, instant); };
  if (session.loop_wakes.jobs_seen) {
    if (session.drain) consider(drain_due);
    // Answers held back for the outbox's room wait for the writer, which wakes the loop;
    // their passed deadline must not make it spin.
    if (session.inventory_job && inventory_answers_fit(session)) {
      consider(session.inventory_job->deadline);
    }
    if (session.diagnostics_job && diagnostics_answers_fit(session)) {
      consider(session.diagnostics_job->deadline);
    }
    for (const std::optional<RebindJob>& slot : session.rebind_jobs) {
      if (slot && slot->deadline) consider(*slot->deadline);
    }
  }
  if (session.capture) consider(session.capture->capture_tick.due());
  if (session.status_tick) consider(session.status_tick->due());
  return next;
}

namespace {

// A job whose answers wait for the outbox's room: as for a held frame, the room wakes the
// loop, not the finished job, which would wake it at once and for ever.
template <class Job, class AnswersFit>
void watch_answering_job(std::optional<Job>& slot, AnswersFit answers_fit,
                         const runtime::Waker& waker) {
  if (!slot) return;
  if (answers_fit()) {
    slot->job.attach_waker(waker);
  } else {
    slot->job.detach_waker();
  }
}

// A queue source's receiver wakes the loop's waker with the source's tag. Attached once:
// from then on every send wakes it, and a receiver put in the slot later is attached
// on the loop's next look (at once woken when it holds an item already).
template <class T>
void watch_queue(std::optional<runtime::QueueReceiver<T>>& rx, const runtime::Waker& waker,
                 SessionEventKind kind) {
  if (!rx) return;
  const unsigned tag = tag_of(kind);
  if (!rx->has_waker(waker.tagged_id(tag))) rx->attach_waker(waker.tagged(tag));
}

// The jobs' ends wake the loop untagged. Attached only before the loop sleeps, and only
// when the last look found a job: a job that ends while the loop is busy is found by
// the next look, which the handler that started it has marked.
[[gnu::hot]] void watch_jobs(Session& session) {
  if (!session.loop_wakes.jobs_seen) return;
  const runtime::Waker& waker = session.waker;
  watch_answering_job(
      session.inventory_job, [&] { return inventory_answers_fit(session); }, waker);
  watch_answering_job(
      session.diagnostics_job, [&] { return diagnostics_answers_fit(session); }, waker);
  if (session.device_open_job) session.device_open_job->job.attach_waker(waker);
  for (std::optional<RebindJob>& slot : session.rebind_jobs) {
    if (slot) slot->job.attach_waker(waker);
  }
  if (session.pending_pause) session.pending_pause->barrier.attach_waker(waker);
}

// What the loop attaches before it looks at its sources: the outbox's failure, new
// receivers, and the stdin queue unless a held-back frame waits in it (it would wake the
// loop at once, and for ever; the outbox's room wakes the loop instead).
[[gnu::hot]] void keep_watching(Session& session) {
  using Kind = SessionEventKind;
  const runtime::Waker& waker = session.waker;
  LoopWakes& wakes = session.loop_wakes;
  if (!wakes.outbox_watched) {
    session.host_io->watch_failure(waker.tagged(tag_of(Kind::OutboxClosed)));
    wakes.outbox_watched = true;
  }
  const unsigned stdin_tag = tag_of(Kind::Stdin);
  const bool stdin_watched = session.stdin_events.has_waker(waker.tagged_id(stdin_tag));
  if (wakes.stdin_held) {
    if (stdin_watched) session.stdin_events.detach_waker();
  } else if (!stdin_watched) {
    session.stdin_events.attach_waker(waker.tagged(stdin_tag));
  }
  watch_queue(session.socket_events, waker, Kind::Socket);
  watch_queue(session.socket_end, waker, Kind::SocketTaskEnded);
  for (SourceChannel channel : kSourceChannels) {
    watch_queue(session.source_events[channel], waker, ev::Source{channel, {}}.kind());
  }
  watch_queue(session.routing, waker, Kind::Routing);
}

// Adds the wakes that came since the last look to the loop's marks; an untagged wake
// marks every source.
void add_wakes(LoopWakes& wakes, runtime::WakeTags tags) {
  if ((tags & 1) != 0) {
    wakes.fired = ~runtime::WakeTags{0};
  } else {
    wakes.fired |= tags;
  }
}

// Whether the event is a source's audio, the one whose handler never starts a job.
bool is_audio(const SessionEvent& event) {
  const auto* source = std::get_if<ev::Source>(&event);
  return source != nullptr && source->item && source->item->as_chunk() != nullptr;
}

}  // namespace

void watch_session_events(Session& session) {
  session.loop_wakes.outbox_watched = false;  // attached again
  session.loop_wakes.stdin_held = look_at_stdin(session) == StdinFront::Held;
  session.loop_wakes.jobs_seen = any_job(session);
  keep_watching(session);
  watch_jobs(session);
}

[[gnu::hot]] std::optional<core::ExitCode> dispatch_session_event(Session& session,
                                                                  SessionEvent event) {
  session.loop_thread.check();
  if (!is_audio(event)) session.loop_wakes.fired |= kJobsMark;
  std::optional<core::ExitCode> exit = handle_event(session, std::move(event));
  if (exit) shutdown_session(session);
  return exit;
}

[[gnu::hot]] std::optional<core::ExitCode> run_one_pass(Session& session) {
  session.loop_thread.check();
  spawn_deferred_tasks(session);
  // One clock read per look: the pass's first look also dates the drain's tick.
  runtime::Instant now = session.now();
  const runtime::Instant drain_due = drain_tick_due(session, now);
  LoopWakes& wakes = session.loop_wakes;
  for (bool first_look = true;; first_look = false) {
    // Attached before the marks are taken: a source that became ready since its last
    // poll is marked. One that becomes ready during this poll is marked from the next
    // pass on (its send wakes the waker). Only handlers put new receivers in place, so
    // a look after a wait finds them all watched.
    if (first_look) keep_watching(session);
    add_wakes(wakes, session.waker.poll_tags());
    SourceMarks marks(wakes.fired);
    if (!first_look) now = session.now();
    if (auto event = poll_marked(session, now, drain_due, marks)) {
      return dispatch_session_event(session, std::move(*event));
    }
    if (wakes.stdin_held) keep_watching(session);
    watch_jobs(session);
    // A source that became ready since the poll has woken the waker: the wait returns
    // at once and the next poll looks at it.
    const runtime::WakeTags woken =
        session.waker.wait_tags_until(next_session_deadline(session, drain_due));
    // A wait that no wake ended reached its deadline, perhaps a job's or the drain's.
    if (woken == 0 && wakes.jobs_seen) wakes.fired |= kJobsMark;
    add_wakes(wakes, woken);
  }
}

core::ExitCode run_host_loop(Session& session) {
  for (;;) {
    if (auto exit = run_one_pass(session)) return *exit;
  }
}

}  // namespace zarn::host
