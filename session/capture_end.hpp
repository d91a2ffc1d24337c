#pragma once

// The end of a capture: the page's stop, a failure, and `end_capture`, through which
// every capture ends.

#include <cstdint>
#include <string>
#include <string_view>

#include "session/session.hpp"

namespace zarn::host {

// A stopped capture's admitted socket gets this long to close: more than the socket
// task's own 1 s drain, so a working socket ends cleanly; a task that has not ended by
// then is aborted. The teardown waits as long.
inline constexpr runtime::Duration kSocketCloseWait = std::chrono::milliseconds(1500);

// "tavrel.stop": acknowledged at once; an admitted socket then gets up to 1.5 s to
// close before the capture ends.
void stop_capture(Session& session, std::string_view request_id, std::string_view capture,
                  std::uint64_t generation);

// Logs the failure, publishes it and ends the capture.
void on_capture_failed(Session& session, std::string detail);

// Ends the capture, if any: sources stopped, socket task aborted and left to the
// privacy drain, audio summary logged, the playout delay learned for the next
// capture, socket receivers and status tick removed. Drops a pending start. Publishes
// nothing.
void end_capture(Session& session);

// The playout delay the next capture starts with: the capture's delay lowered by the
// smallest minimum margin above 20 ms (320 samples), never below 0.
std::uint64_t learned_playout_delay(const Capture& capture);

}  // namespace zarn::host
