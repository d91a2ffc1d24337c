#pragma once

// The session's pause and resume of a capture, behind "tavrel.pause" and
// "tavrel.resume" (whose gates the intake applies), and the pause barrier: a pause with
// an admitted socket is acknowledged only once the socket task has shown that nothing
// stamped before it is still on its way, or once that socket has been terminated.

#include <cstdint>
#include <string_view>

#include "session/session.hpp"

namespace zarn::host {

// How long a pause barrier gets before its socket is terminated, so a pause is answered
// within about 1 s even when the server does not answer.
inline constexpr runtime::Duration kPauseBarrierLimit = std::chrono::seconds(1);

// An admitted pause, after the intake closed the gate: the pending audio is discarded
// and the pause generation moves on. With an admitted socket a barrier task starts and
// the acknowledgement waits for it; otherwise the pause is acknowledged at once.
void pause_capture(Session& session, std::string_view request_id, std::string_view capture,
                   std::uint64_t generation);

// An admitted resume, after the proof reopened the gate: the pending audio is
// discarded, the pause generation moves on and the resume is acknowledged.
void resume_capture(Session& session, std::string_view request_id, std::string_view capture,
                    std::uint64_t generation);

// Starts the barrier of a pause on the capture's admitted socket, on the blocking pool:
// true when the socket task answered the barrier within 1 s; otherwise the socket task
// is aborted and the job ends, false, only once that task has finished. A barrier
// itself aborted ends false at once, leaving the socket alone.
runtime::JoinHandle<bool> start_pause_barrier(Session& session, const SocketLink& socket);

// The pending pause's barrier task ended (`ok`: the barrier completed). The pause is
// acknowledged either way; a failed barrier reports its socket lost.
void on_pause_barrier_deadline(Session& session, bool ok);

}  // namespace zarn::host
