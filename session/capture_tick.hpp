#pragma once

// The capture tick: first 128 ms after a capture began, then every 64 ms, each moving
// one block per channel. It also ends a stopping capture at its stop deadline, fails a
// capture whose token did not come in time, and runs the no-audio fallback and the
// rebind check.

#include "session/session.hpp"

namespace zarn::host {

// One tick. Does nothing but the background work while an emergency stop's drain is
// ending the capture.
void run_capture_tick(Session& session);

}  // namespace zarn::host
