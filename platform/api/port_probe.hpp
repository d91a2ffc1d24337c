#pragma once

namespace zarn::platform {

// Whether a listener that only tests if a loopback port is taken sets SO_REUSEADDR.
// Linux: yes, so that connections of an ended listener in TIME_WAIT do not make the port
// look taken (a live listener still makes the bind fail). Windows: never, since there the
// option lets the bind succeed over a live listener.
bool occupancy_bind_reuses_address();

}  // namespace zarn::platform
