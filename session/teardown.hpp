#pragma once

// The last act of the session loop on every exit: everything the session started is
// stopped in one order that closes the privacy gate before anything else touches the
// capture's audio. Nothing is sent to the page and no waiting request is answered.

#include "session/session.hpp"

namespace zarn::host {

// Runs once, to completion; waits at most 1.5 s (for an admitted socket task to end).
void shutdown_session(Session& session);

}  // namespace zarn::host
