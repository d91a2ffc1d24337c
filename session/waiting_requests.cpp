#include "session/waiting_requests.hpp"

#include <memory>
#include <stop_token>

#include "native_messaging/stdio.hpp"
#include "session/device_inventory.hpp"
#include "session/intake.hpp"

namespace zarn::host {
namespace {

// Adds the request to a running job's waiting list, or refuses it "busy" at `limit`.
void join_waiting(Session& session, std::vector<std::string>& waiting, std::size_t limit,
                  std::string_view request_id) {
  if (waiting.size() >= limit) {
    send_ack_error(session, request_id, ErrorCode::Busy, "too many waiting requests");
  } else {
    waiting.emplace_back(request_id);
  }
}

// Queues `answer` to one waiting request when its message fits one native-messaging
// frame. A larger one, written as a frame, would fail the outbox and end the host: the
// request is refused "failed" with `too_large` instead. Returns whether it was queued.
bool send_answer_or_refuse(Session& session, std::string_view request_id, const HostEvent& answer,
                           std::string_view too_large) {
  std::string body = host_message_json(session.host_io->incarnation_text(), answer);
  if (body.size() > kMaxFrameBytes) {
    send_ack_error(session, request_id, ErrorCode::Failed, too_large);
    return false;
  }
  route_host_event(*session.host_io, std::nullopt, std::move(body));
  return true;
}

}  // namespace

void queue_inventory_request(Session& session, std::string_view request_id) {
  if (session.inventory_job) {
    join_waiting(session, session.inventory_job->waiting, kMaxWaitingInventoryRequests, request_id);
    return;
  }
  runtime::JoinHandle<Inventory> job =
      spawn_blocking(session.blocking(), [sources = session.sources](std::stop_token stop) {
        return device_inventory_job(*sources, std::move(stop));
      });
  session.inventory_job =
      InventoryJob{{std::string(request_id)}, session.now() + kJobDeadline, std::move(job)};
}

bool inventory_answers_fit(const Session& session) {
  if (!session.inventory_job) return true;
  return session.host_io->has_room_for(
      kInventoryAnswerEntries * session.inventory_job->waiting.size(), session.waker);
}

void queue_diagnostics_request(Session& session, std::string_view request_id) {
  if (!session.env.diagnostics) {
    send_ack_error(session, request_id, ErrorCode::Failed, kDiagnosticsUnavailable);
    return;
  }
  if (session.diagnostics_job) {
    join_waiting(session, session.diagnostics_job->waiting, kMaxWaitingRequests, request_id);
    return;
  }
  runtime::JoinHandle<std::string> job = session.env.diagnostics->run_diagnose(session.allowlist);
  session.diagnostics_job =
      DiagnosticsJob{{std::string(request_id)}, session.now() + kJobDeadline, std::move(job)};
}

bool diagnostics_answers_fit(const Session& session) {
  if (!session.diagnostics_job) return true;
  return session.host_io->has_room_for(session.diagnostics_job->waiting.size(), session.waker);
}

void on_inventory_done(Session& session, std::expected<Inventory, std::string> result) {
  std::optional<InventoryJob> job = std::exchange(session.inventory_job, std::nullopt);
  if (!job) return;
  for (const std::string& request_id : job->waiting) {
    if (result) {
      const HostEvent devices = Devices{request_id, result->capture, result->render_sessions};
      if (send_answer_or_refuse(session, request_id, devices, kDeviceListTooLarge)) {
        send_command_reply(session, request_id, std::nullopt, std::nullopt);
      }
    } else {
      send_ack_error(session, request_id, ErrorCode::Failed, result.error());
    }
  }
  job->job.abort();
}

void on_diagnostics_done(Session& session, std::expected<std::string, std::string> result) {
  std::optional<DiagnosticsJob> job = std::exchange(session.diagnostics_job, std::nullopt);
  if (!job) return;
  for (const std::string& request_id : job->waiting) {
    if (!result) {
      send_redacted_event(session, request_id, ErrorCode::Failed, result.error());
      continue;
    }
    Ack ack;
    ack.request_id = request_id;
    ack.ok = true;
    ack.detail = *result;
    send_answer_or_refuse(session, request_id, HostEvent(std::move(ack)), kDiagnosticsTooLarge);
  }
  job->job.abort();
}

}  // namespace zarn::host
