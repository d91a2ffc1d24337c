#include "host/session/loop.hpp"

#include <algorithm>
#include <utility>

#include "core/log.hpp"
#include "host/session/background_jobs.hpp"
#include "host/session/capture_end.hpp"
#include "host/session/capture_start.hpp"
#include "host/session/drain.hpp"
#include "host/session/intake.hpp"
#include "host/session/pause_control.hpp"
#include "host/session/playout.hpp"
#include "host/session/socket_link.hpp"
#include "host/session/status.hpp"
#include "host/session/teardown.hpp"

namespace zarn::host {

std::string_view to_string(HostExit exit) {
  return exit == HostExit::Clean ? "Clean" : "Fatal";
}

namespace {

using Kind = SessionEvent::Kind;

template <class T>
std::optional<SessionEvent> from_queue(Kind kind, std::optional<runtime::QueueReceiver<T>>& rx) {
  if (!rx) return std::nullopt;
  runtime::RecvResult<T> next = rx->try_recv();
  switch (next.status) {
    case runtime::RecvStatus::Received:
      return SessionEvent{kind, SessionEvent::Item<T>(std::move(*next.item))};
    case runtime::RecvStatus::Closed:
      return SessionEvent{kind, SessionEvent::Item<T>()};
    case runtime::RecvStatus::Empty:
    case runtime::RecvStatus::TimedOut:
      break;
  }
  return std::nullopt;
}

// A job raced against its slot's deadline: its outcome first, then the deadline.
template <class Job, class Make>
std::optional<SessionEvent> from_job(Kind kind, std::optional<Job>& slot, runtime::Instant now,
                                     Make make) {
  if (!slot) return std::nullopt;
  if (auto outcome = slot->job.try_join()) return SessionEvent{kind, make(std::move(*outcome))};
  if (now >= slot->deadline) return SessionEvent{kind, make(std::nullopt)};
  return std::nullopt;
}

std::optional<SessionEvent> from_rebind(Kind kind, std::optional<RebindJob>& slot,
                                        runtime::Instant now) {
  if (!slot) return std::nullopt;
  if (auto outcome = slot->job.try_join()) {
    return SessionEvent{kind, RebindResult(std::move(*outcome))};
  }
  if (slot->deadline && now >= *slot->deadline)
    return SessionEvent{kind, RebindResult(RebindDeadline{})};
  return std::nullopt;
}

template <class T>
std::expected<T, std::string> job_text(std::optional<runtime::JoinResult<T>> outcome) {
  if (!outcome) return std::unexpected(std::string(kJobTimedOut));
  if (!*outcome) return std::unexpected(outcome->error().text);
  return std::move(**outcome);
}

}  // namespace

runtime::Instant drain_tick_due(const Session& session, runtime::Instant wait_began) {
  if (!session.drain) return runtime::kNoDeadline;
  return std::min(session.drain->deadline, wait_began + kDrainTickPeriod);
}

std::optional<SessionEvent> poll_session_events(Session& session, runtime::Instant now,
                                                runtime::Instant drain_due) {
  if (session.host_io->failed()) return SessionEvent{Kind::OutboxClosed, {}};
  if (session.drain && now >= drain_due) return SessionEvent{Kind::DrainTick, {}};
  if (auto e = from_job(Kind::InventoryDone, session.inventory_job, now, [](auto outcome) {
        return SessionEvent::Payload(job_text<Inventory>(std::move(outcome)));
      })) {
    return e;
  }
  if (auto e = from_job(Kind::DiagnosticsDone, session.diagnostics_job, now, [](auto outcome) {
        return SessionEvent::Payload(job_text<std::string>(std::move(outcome)));
      })) {
    return e;
  }
  if (session.device_open_job) {
    if (auto outcome = session.device_open_job->job.try_join()) {
      return SessionEvent{Kind::DevicesOpened, std::move(*outcome)};
    }
  }
  if (auto e = from_rebind(Kind::MicRebindDone, session.mic_rebind_job, now)) return e;
  if (auto e = from_rebind(Kind::SystemRebindDone, session.system_rebind_job, now)) return e;
  if (session.pending_pause) {
    if (auto outcome = session.pending_pause->barrier.try_join()) {
      // A barrier task that died or was aborted counts as failed.
      return SessionEvent{Kind::PauseBarrierDone, *outcome && **outcome};
    }
  }
  {
    runtime::RecvResult<StdinEvent> next = session.stdin_events.try_recv();
    if (next.status == runtime::RecvStatus::Received) {
      return SessionEvent{Kind::Stdin, SessionEvent::Item<StdinEvent>(std::move(*next.item))};
    }
    if (next.status == runtime::RecvStatus::Closed) {
      return SessionEvent{Kind::Stdin, SessionEvent::Item<StdinEvent>()};
    }
  }
  if (auto e = from_queue(Kind::Socket, session.socket_events)) return e;
  if (auto e = from_queue(Kind::SocketTaskEnded, session.socket_end)) return e;
  if (auto e = from_queue(Kind::MicSource, session.mic_events)) return e;
  if (auto e = from_queue(Kind::SystemSource, session.system_events)) return e;
  if (auto e = from_queue(Kind::Routing, session.routing)) return e;
  if (session.capture && session.capture->capture_tick.ready(now)) {
    session.capture->capture_tick.fire(now);
    return SessionEvent{Kind::CaptureTick, {}};
  }
  if (session.status_tick && session.status_tick->ready(now)) {
    session.status_tick->fire(now);
    return SessionEvent{Kind::StatusTick, {}};
  }
  return std::nullopt;
}

runtime::Instant next_session_deadline(const Session& session, runtime::Instant drain_due) {
  runtime::Instant next = runtime::kNoDeadline;
  auto consider = [&next](runtime::Instant instant) { next = std::min(next, instant); };
  if (session.drain) consider(drain_due);
  if (session.inventory_job) consider(session.inventory_job->deadline);
  if (session.diagnostics_job) consider(session.diagnostics_job->deadline);
  for (const auto* slot : {&session.mic_rebind_job, &session.system_rebind_job}) {
    if (*slot && (*slot)->deadline) consider(*(*slot)->deadline);
  }
  if (session.capture) consider(session.capture->capture_tick.due());
  if (session.status_tick) consider(session.status_tick->due());
  return next;
}

void watch_session_events(Session& session) {
  const runtime::Waker& waker = session.waker;
  session.host_io->watch_failure(waker);
  session.stdin_events.attach_waker(waker);
  if (session.inventory_job) session.inventory_job->job.attach_waker(waker);
  if (session.diagnostics_job) session.diagnostics_job->job.attach_waker(waker);
  if (session.device_open_job) session.device_open_job->job.attach_waker(waker);
  if (session.mic_rebind_job) session.mic_rebind_job->job.attach_waker(waker);
  if (session.system_rebind_job) session.system_rebind_job->job.attach_waker(waker);
  if (session.pending_pause) session.pending_pause->barrier.attach_waker(waker);
  if (session.socket_events) session.socket_events->attach_waker(waker);
  if (session.socket_end) session.socket_end->attach_waker(waker);
  if (session.mic_events) session.mic_events->attach_waker(waker);
  if (session.system_events) session.system_events->attach_waker(waker);
  if (session.routing) session.routing->attach_waker(waker);
}

void spawn_deferred_tasks(Session& session) {
  std::vector<AbandonedJob> abandoned = std::exchange(session.abandoned, {});
  for (AbandonedJob& entry : abandoned) {
    runtime::JoinHandle<void> waiter = session.blocking().spawn(
        [job = std::move(entry.job), cancel = std::move(entry.cancel)](std::stop_token) mutable {
          (void)job.join();  // its outcome, with any source it opened, is released here
          cancel->store(true);
          job.abort();
        });
    session.background.push_back(waiter.task());
  }
  std::erase_if(session.background,
                [](const runtime::TaskHandle& task) { return task.finished(); });
}

void run_capture_tick(Session& session) {
  spawn_deferred_tasks(session);
  if (session.drain && session.drain->ends_capture) return;
  const runtime::Instant now = session.now();
  if (!session.capture) return;
  Capture& capture = *session.capture;

  if (capture.phase.is(CapturePhase::Kind::Stopping)) {
    if (capture.stop_deadline && now >= *capture.stop_deadline) {
      if (capture.socket) {
        capture.socket->task.abort();
        if (!capture.socket->task.finished()) return;  // the next tick tries again
      }
      publish_status(session, CaptureState::Stopped);
      end_capture(session);
    }
    return;
  }

  for (SourceChannel channel : {SourceChannel::Mic, SourceChannel::System}) {
    pump_frames_to_socket(session, channel, pull_playout_frames(session, channel));
  }
  send_held_audio(session, kHeldAudioPerTick);
  if (!session.capture) return;

  if (capture.phase.is(CapturePhase::Kind::AwaitingToken) && now >= capture.phase.deadline) {
    std::string detail = capture.phase.reason ? capture.phase.reason->text() : std::string();
    detail += "; no tavrel.token within " + std::to_string(kTokenWaitSeconds) + "s";
    on_capture_failed(session, std::move(detail));
    return;
  }

  const bool fallback_fired = no_audio_fallback_check(session, now);
  if (!session.capture) return;
  const bool due = (capture.next_rebind_check && now >= *capture.next_rebind_check) ||
                   now - capture.last_rebind_check >= kRebindCheckPeriod;
  if (due && !session.device_open_job) {
    capture.next_rebind_check.reset();
    capture.last_rebind_check = now;
    if (fallback_fired) publish_status(session, kStateFromPhase);
    start_source_rebind(session, now);
  }
}

std::optional<HostExit> dispatch_session_event(Session& session, SessionEvent event) {
  auto exit_with = [&session](HostExit exit) {
    shutdown_session(session);
    return std::optional<HostExit>(exit);
  };
  switch (event.kind) {
    case Kind::OutboxClosed:
      return exit_with(HostExit::Fatal);
    case Kind::DrainTick:
      if (on_drain_deadline(session)) return exit_with(HostExit::Fatal);
      break;
    case Kind::InventoryDone:
      on_inventory_done(session,
                        std::move(std::get<std::expected<Inventory, std::string>>(event.payload)));
      break;
    case Kind::DiagnosticsDone:
      on_diagnostics_done(
          session, std::move(std::get<std::expected<std::string, std::string>>(event.payload)));
      break;
    case Kind::DevicesOpened:
      on_devices_opened(session,
                        std::move(std::get<runtime::JoinResult<SetupOutcome>>(event.payload)));
      break;
    case Kind::MicRebindDone:
      on_rebind_done(session, SourceChannel::Mic, std::move(std::get<RebindResult>(event.payload)));
      break;
    case Kind::SystemRebindDone:
      on_rebind_done(session, SourceChannel::System,
                     std::move(std::get<RebindResult>(event.payload)));
      break;
    case Kind::PauseBarrierDone:
      on_pause_barrier_deadline(session, std::get<bool>(event.payload));
      break;
    case Kind::Stdin: {
      auto& item = std::get<SessionEvent::Item<StdinEvent>>(event.payload);
      if (item && std::holds_alternative<StdinFrame>(*item)) {
        handle_page_command(session, std::get<StdinFrame>(*item).body);
        break;
      }
      if (item && std::holds_alternative<StdinFramingError>(*item)) {
        ZARN_ERROR(kSessionLogTarget, "fatal native messaging framing error",
                   display("error", std::get<StdinFramingError>(*item).error.text));
        return exit_with(HostExit::Fatal);
      }
      ZARN_INFO(kSessionLogTarget, "stdin closed; stopping everything");
      return exit_with(HostExit::Clean);
    }
    case Kind::Socket: {
      auto& item = std::get<SessionEvent::Item<SocketEvent>>(event.payload);
      if (item) {
        on_socket_event(session, std::move(*item));
      } else {
        session.socket_events.reset();
      }
      break;
    }
    case Kind::SocketTaskEnded:
      on_socket_task_ended(
          session, std::move(std::get<SessionEvent::Item<DisconnectReason>>(event.payload)));
      break;
    case Kind::MicSource:
    case Kind::SystemSource: {
      const SourceChannel channel =
          event.kind == Kind::MicSource ? SourceChannel::Mic : SourceChannel::System;
      auto& item = std::get<SessionEvent::Item<audio::AudioEvent>>(event.payload);
      if (item) {
        on_source_event(session, channel, std::move(*item));
      } else {
        on_source_closed(session, channel);
      }
      break;
    }
    case Kind::Routing: {
      auto& item = std::get<SessionEvent::Item<RoutingEvent>>(event.payload);
      if (item) {
        on_routing_event(session, *item);
      } else {
        session.routing.reset();
      }
      break;
    }
    case Kind::CaptureTick:
      run_capture_tick(session);
      break;
    case Kind::StatusTick:
      publish_status(session, kStateFromPhase);
      break;
  }
  return std::nullopt;
}

std::optional<HostExit> run_one_pass(Session& session) {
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

HostExit run_host_loop(Session& session) {
  for (;;) {
    if (auto exit = run_one_pass(session)) return *exit;
  }
}

}  // namespace zarn::host
