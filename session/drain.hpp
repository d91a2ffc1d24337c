#pragma once

// The emergency stop, the reconcile query and the privacy drain behind both: requests
// are answered only once no background task of the session is left, within 1.5 s of
// the drain's start, or the host exits without claiming a drain it has not seen.

#include <string>
#include <string_view>

#include "session/session.hpp"

namespace zarn::host {

// The drain's deadline from its arming: every background task must have ended by then,
// or the host exits rather than claim a drain it has not seen.
inline constexpr runtime::Duration kDrainWindow = std::chrono::milliseconds(1500);
// How often a pending drain looks for its tasks' end: with nothing running, an
// emergency stop is answered within about 10 ms.
inline constexpr runtime::Duration kDrainTickPeriod = std::chrono::milliseconds(10);
// A completed drain answers every waiting request at once, with up to two outbox
// entries each: 32 keeps those answers to half of the outbox (kOutboxCapacity, 128).
inline constexpr std::size_t kMaxDrainRequests = 32;

// Ends the capture if its handle matches (gate closed, audio discarded, socket flushed
// and closed in the background, sources stopped, a pending pause cut short and queued
// for its answer), ends a start still waiting for its devices (refused "failed",
// "emergency stop"), then makes sure a drain is pending.
void end_matching_capture(Session& session, std::string_view capture);

// Makes a drain pending (deadline now + 1.5 s) unless one is.
void arm_drain(Session& session);

// Queues a request (arming the drain), or refuses it "busy" when kMaxDrainRequests wait.
void queue_drain_request(Session& session, DrainRequest request);

// Queues a reconcile query for the drain.
void queue_reconcile(Session& session, std::string_view request_id, std::string_view capture,
                     std::string_view query_incarnation);

// One drain tick. Answers every waiting request once no background task is left; past
// the deadline with tasks left it logs the timeout, refuses every request "failed" and
// returns true: the host must exit. Answers go out in order while the outbox has room
// for them (a full drain's answers alone fill it); the rest wait for the next tick.
bool on_drain_deadline(Session& session);

// Whether answers of a completed drain wait and the outbox has room for the next one
// (otherwise the session's waker is woken when the writer frees room).
bool drain_answers_ready(Session& session);

// The answer to a reconcile, built from the session as it is now.
Reconciliation build_reconciliation(const Session& session, const DrainRequest& request);

// How long an emergency-stopped capture's socket gets to flush (a barrier, like a
// pause's 1 s), and to end: both inside the drain's 1.5 s, so the drain can still prove
// that the socket is gone.
inline constexpr runtime::Duration kEmergencyFlushLimit = std::chrono::seconds(1);
inline constexpr runtime::Duration kEmergencyCloseLimit = std::chrono::milliseconds(1200);

}  // namespace zarn::host
