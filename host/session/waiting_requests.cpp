/*
 * Page requests answered by an off-loop job share one job slot on the session. The first inventory
 * request starts a blocking job with a deadline and becomes its first waiting entry; later
 * requests join the list until it reaches kMaxWaitingInventoryRequests. When the job ends,
 * on_inventory_done empties the slot and answers every waiting id in arrival order. Diagnostics
 * requests are always refused with "failed", and on_diagnostics_done answers whatever waits in the
 * diagnostics slot.
 */
#include "host/session/waiting_requests.hpp"

#include <memory>
#include <stop_token>

#include "host/session/device_inventory.hpp"
#include "host/session/intake.hpp"

namespace zarn::host {

void queue_inventory_request(Session& session, std::string_view request_id) {
  // A job is already running, so the request waits for its result rather than starting a second
  // job; past the cap it is refused as Busy.
  if (session.inventory_job) {
    std::vector<std::string>& waiting = session.inventory_job->waiting;
    if (waiting.size() >= kMaxWaitingInventoryRequests) {
      send_ack_error(session, request_id, ErrorCode::Busy, "too many waiting requests");
    } else {
      waiting.emplace_back(request_id);
    }
    return;
  }
  runtime::JoinHandle<Inventory> job =
      spawn_blocking(session.blocking(), [sources = session.sources](std::stop_token stop) {
        return device_inventory_job(*sources, std::move(stop));
      });
  // The request that started the job is the first waiting entry; the deadline is the current time
  // plus kJobDeadline.
  session.inventory_job =
      InventoryJob{{std::string(request_id)}, session.now() + kJobDeadline, std::move(job)};
}

bool inventory_answers_fit(const Session& session) {
  if (!session.inventory_job) return true;
  // Each waiting request needs kInventoryAnswerEntries outgoing entries, so three waiting requests
  // need three times that many. With no job running there is nothing to send, so this returns
  // true.
  return session.host_io->has_room_for(
      kInventoryAnswerEntries * session.inventory_job->waiting.size(), session.waker);
}

void queue_diagnostics_request(Session& session, std::string_view request_id) {
  send_ack_error(session, request_id, ErrorCode::Failed,
                 "diagnostics are not available in this version");
}

void on_inventory_done(Session& session, std::expected<Inventory, std::string> result) {
  // Emptying the slot before answering means a completion that finds no job returns at once, and
  // the next inventory request starts a fresh job.
  std::optional<InventoryJob> job = std::exchange(session.inventory_job, std::nullopt);
  if (!job) return;
  for (const std::string& request_id : job->waiting) {
    if (result) {
      send_host_event(*session.host_io,
                      Devices{request_id, result->capture, result->render_sessions});
      // On success each request gets two messages: the Devices event carrying the lists, then its
      // command reply.
      send_command_reply(session, request_id, std::nullopt, std::nullopt);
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
    if (result) {
      Ack ack;
      ack.request_id = request_id;
      ack.ok = true;
      // The report's compact JSON text travels in the ack's detail field.
      ack.detail = *result;
      send_host_event(*session.host_io, std::move(ack));
    } else {
      send_ack_error(session, request_id, ErrorCode::Failed, result.error());
    }
  }
  job->job.abort();
}

}  // namespace zarn::host
