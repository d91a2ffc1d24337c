#pragma once

// Page requests answered by a job off the loop (the device inventory, the diagnostics
// report): requests wait in the job's slot and are answered together when it ends.

#include <expected>
#include <string>
#include <string_view>

#include "session/session.hpp"

namespace zarn::host {

// The deadline of the inventory and diagnostics jobs, as the page protocol fixes it;
// past it every waiting request is refused.
inline constexpr runtime::Duration kJobDeadline = std::chrono::seconds(10);
// Diagnostics requests waiting for one report: each answer takes one outbox entry, so
// 64 fill at most half of the outbox (kOutboxCapacity, 128).
inline constexpr std::size_t kMaxWaitingRequests = 64;
// The outbox entries one waiting "tavrel.list_devices" takes when the job ends: the
// device lists and the acknowledgement.
inline constexpr std::size_t kInventoryAnswerEntries = 2;
// Every waiting inventory request is answered at once, and an outbox that overflows
// ends the host: 32 keeps those answers to half of the outbox (kOutboxCapacity, 128),
// so the loop, which holds them back until they fit, never waits for an empty one.
inline constexpr std::size_t kMaxWaitingInventoryRequests = 32;

// The refusal of a device list whose answer would not fit one native-messaging frame.
inline constexpr std::string_view kDeviceListTooLarge = "device list too large";

// "tavrel.list_devices": joins the running inventory job's waiting requests (refused
// "busy" when kMaxWaitingInventoryRequests already wait), or starts the job on the
// blocking pool with the request as its first, under a kJobDeadline deadline.
void queue_inventory_request(Session& session, std::string_view request_id);
// The refusal of "tavrel.diagnostics" by a session without a diagnostics service.
inline constexpr std::string_view kDiagnosticsUnavailable =
    "diagnostics are not available in this version";
// The refusal of a report whose answer would not fit one native-messaging frame.
inline constexpr std::string_view kDiagnosticsTooLarge = "diagnostics report too large";

// "tavrel.diagnostics": joins the running diagnostics job's waiting requests (refused
// "busy" when kMaxWaitingRequests already wait), or starts the job on the host's
// runtime with the session's allowlist, under a kJobDeadline deadline.
void queue_diagnostics_request(Session& session, std::string_view request_id);

// Whether the outbox has room for the answers to every waiting inventory request; when
// it has not, the session's waker is woken once the writer frees room. The loop takes
// the job's end (result or deadline) only then, so answering never fails the outbox.
bool inventory_answers_fit(const Session& session);
// The same for the diagnostics job's answers, one entry each.
bool diagnostics_answers_fit(const Session& session);

// The inventory job's lists, or a failure text ("inventory timed out", or the job's
// death): every waiting request is answered in arrival order, with its device list and an
// ok acknowledgement, or refused "failed" with kDeviceListTooLarge when the list's
// answer would exceed a frame. The slot is emptied and
// the job aborted: a job still running is not waited for, and its result is dropped.
void on_inventory_done(Session& session, std::expected<Inventory, std::string> result);
// The diagnostics report as compact JSON text, or a failure text: every waiting
// request is answered in arrival order, with the report in an ok acknowledgement, or
// refused "failed" with kDiagnosticsTooLarge when that answer would exceed a frame.
void on_diagnostics_done(Session& session, std::expected<std::string, std::string> result);

}  // namespace zarn::host
