#include "host/session/loop.hpp"

#include <algorithm>
#include <utility>

#include "core/log.hpp"
#include "host/session/background_work.hpp"
#include "host/session/capture_start.hpp"
#include "host/session/capture_tick.hpp"
#include "host/session/drain.hpp"
#include "host/session/intake.hpp"
#include "host/session/pause_resume.hpp"
#include "host/session/playout.hpp"
#include "host/session/socket_link.hpp"
#include "host/session/status.hpp"
#include "host/session/teardown.hpp"
#include "host/session/waiting_requests.hpp"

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
std::optional<std::expected<T, std::string>> job_result(std::optional<Job>& slot,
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

// The sources that come before the page's commands: the loop's exits and the ends of
// the jobs and tasks it waits for.
std::optional<SessionEvent> poll_jobs(Session& session, runtime::Instant now,
                                      runtime::Instant drain_due) {
  if (session.host_io->failed()) return ev::OutboxClosed{};
  if ((session.drain && now >= drain_due) || drain_answers_ready(session)) return ev::DrainTick{};
  if (inventory_answers_fit(session)) {
    if (auto result = job_result<InventoryJob, Inventory>(session.inventory_job, now)) {
      return ev::InventoryDone{std::move(*result)};
    }
  }
  if (diagnostics_answers_fit(session)) {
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

// The sources after the page's commands: the socket task, the sources, the routing
// monitor and the two ticks.
std::optional<SessionEvent> poll_streams(Session& session, runtime::Instant now) {
  if (auto item = next_item(session.socket_events)) return ev::Socket{std::move(*item)};
  if (auto item = next_item(session.socket_end)) return ev::SocketTaskEnded{std::move(*item)};
  for (SourceChannel channel : kSourceChannels) {
    if (auto item = next_item(session.source_events[channel])) {
      return ev::Source{channel, std::move(*item)};
    }
  }
  if (auto item = next_item(session.routing)) return ev::Routing{std::move(*item)};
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

// Whether the stdin queue's next item may be taken now: anything but a page frame (the
// end of input, a framing error) at once; a frame only while the outbox has room for
// the answers it can produce. Otherwise the session's waker is woken when the writer
// frees room, and the frame waits in the queue, holding the browser back.
bool stdin_may_proceed(Session& session) {
  bool frame_first = false;
  bool seen = false;
  session.stdin_events.for_each_queued([&](const StdinEvent& event) {
    if (!seen) frame_first = std::holds_alternative<StdinFrame>(event);
    seen = true;
  });
  return !frame_first || session.host_io->has_room_for(kPageCommandMaxEntries, session.waker);
}

std::optional<ExitCode> on_stdin(Session& session, ev::Item<StdinEvent> item) {
  if (item) {
    if (auto* frame = std::get_if<StdinFrame>(&*item)) {
      handle_page_command(session, frame->body);
      return std::nullopt;
    }
    if (auto* framing = std::get_if<StdinFramingError>(&*item)) {
      ZARN_ERROR(kSessionLogTarget, "fatal native messaging framing error",
                 display("error", framing->error.text));
      return ExitCode::Fatal;
    }
  }
  ZARN_INFO(kSessionLogTarget, "stdin closed; stopping everything");
  return ExitCode::Clean;
}

// The handler of one event; an exit code when the loop must end.
std::optional<ExitCode> handle_event(Session& session, SessionEvent event) {
  using Exit = std::optional<ExitCode>;
  return std::visit(Overloaded{
                        [](ev::OutboxClosed&) -> Exit { return ExitCode::Fatal; },
                        [&](ev::DrainTick&) -> Exit {
                          if (on_drain_deadline(session)) return ExitCode::Fatal;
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

runtime::Instant drain_tick_due(const Session& session, runtime::Instant wait_began) {
  if (!session.drain) return runtime::kNoDeadline;
  return std::min(session.drain->deadline, wait_began + kDrainTickPeriod);
}

std::optional<SessionEvent> poll_session_events(Session& session, runtime::Instant now,
                                                runtime::Instant drain_due) {
  if (auto event = poll_jobs(session, now, drain_due)) return event;
  if (stdin_may_proceed(session)) {
    if (auto item = next_item(session.stdin_events)) return ev::Stdin{std::move(*item)};
  }
  return poll_streams(session, now);
}

runtime::Instant next_session_deadline(const Session& session, runtime::Instant drain_due) {
  runtime::Instant next = runtime::kNoDeadline;
  auto consider = [&next](runtime::Instant instant) { next = std::min(next, instant); };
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
  if (session.capture) consider(session.capture->capture_tick.due());
  if (session.status_tick) consider(session.status_tick->due());
  return next;
}

namespace {

// A job whose answers wait for the outbox's room: as for a held frame, the room wakes the
// loop, not the finished job, which would wake it at once and for ever.
template <class Job>
void watch_answering_job(std::optional<Job>& slot, bool answers_fit, const runtime::Waker& waker) {
  if (!slot) return;
  if (answers_fit) {
    slot->job.attach_waker(waker);
  } else {
    slot->job.detach_waker();
  }
}

}  // namespace

void watch_session_events(Session& session) {
  const runtime::Waker& waker = session.waker;
  session.host_io->watch_failure(waker);
  // A held-back frame would wake the loop at once, and for ever; the outbox's room wakes
  // it instead.
  if (stdin_may_proceed(session)) {
    session.stdin_events.attach_waker(waker);
  } else {
    session.stdin_events.detach_waker();
  }
  watch_answering_job(session.inventory_job, inventory_answers_fit(session), waker);
  watch_answering_job(session.diagnostics_job, diagnostics_answers_fit(session), waker);
  if (session.device_open_job) session.device_open_job->job.attach_waker(waker);
  for (std::optional<RebindJob>& slot : session.rebind_jobs) {
    if (slot) slot->job.attach_waker(waker);
  }
  if (session.pending_pause) session.pending_pause->barrier.attach_waker(waker);
  if (session.socket_events) session.socket_events->attach_waker(waker);
  if (session.socket_end) session.socket_end->attach_waker(waker);
  for (std::optional<AudioEventReceiver>& receiver : session.source_events) {
    if (receiver) receiver->attach_waker(waker);
  }
  if (session.routing) session.routing->attach_waker(waker);
}

std::optional<ExitCode> dispatch_session_event(Session& session, SessionEvent event) {
  session.loop_thread.check();
  std::optional<ExitCode> exit = handle_event(session, std::move(event));
  if (exit) shutdown_session(session);
  return exit;
}

std::optional<ExitCode> run_one_pass(Session& session) {
  session.loop_thread.check();
  spawn_deferred_tasks(session);
  const runtime::Instant drain_due = drain_tick_due(session, session.now());
  for (;;) {
    if (auto event = poll_session_events(session, session.now(), drain_due)) {
      return dispatch_session_event(session, std::move(*event));
    }
    watch_session_events(session);
    // A source that became ready since the poll has woken the waker: the wait returns
    // at once and the next poll finds it.
    session.waker.wait_until(next_session_deadline(session, drain_due));
  }
}

ExitCode run_host_loop(Session& session) {
  for (;;) {
    if (auto exit = run_one_pass(session)) return *exit;
  }
}

}  // namespace zarn::host
