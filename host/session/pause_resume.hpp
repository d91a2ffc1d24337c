#pragma once

// The session's pause and resume of a capture, behind "tavrel.pause" and
// "tavrel.resume" (whose gates the intake applies), and the end of a pause barrier.

#include <cstdint>
#include <string_view>

#include "host/session/session.hpp"

namespace zarn::host {

// An admitted pause, after the intake closed the gate. This build has no socket barrier
// to complete a pause with: after the capture checks the pause is refused "failed" and
// the gate stays closed.
void pause_capture(Session& session, std::string_view request_id, std::string_view capture,
                   std::uint64_t generation);

// An admitted resume, after the proof reopened the gate. This build cannot release audio
// to a server: the resume is refused "failed" and the gate is closed again.
void resume_capture(Session& session, std::string_view request_id, std::string_view capture,
                    std::uint64_t generation);

// The pending pause's barrier task ended (`ok`: the barrier completed). The pause is
// acknowledged either way; a failed barrier reports its socket lost.
void on_pause_barrier_deadline(Session& session, bool ok);

}  // namespace zarn::host
