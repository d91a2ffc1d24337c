#pragma once

// Keeping a running capture's sources attached: lost sources, routing changes, the
// periodic re-check and the no-audio fallback.

#include <optional>
#include <string_view>
#include <variant>

#include "session/session.hpp"

namespace zarn::host {

// A re-open job's deadline: longer than the 10 s a capture thread has to report its
// start, so one slow device still opens; past it the job is abandoned and retried.
inline constexpr std::chrono::seconds kRebindJobDeadline{15};
// A lost source is re-opened this long after it went, not at once on the same failing
// device.
inline constexpr runtime::Duration kReopenDelay = std::chrono::milliseconds(300);
// The periodic re-check of the sources, which also covers lost routing notifications:
// as often as the routing monitor's own reconcile.
inline constexpr runtime::Duration kRebindCheckPeriod = std::chrono::seconds(5);
// A re-open that failed or overran, or one whose job still runs, is tried again this
// much later: soon, without spinning on a device that keeps failing.
inline constexpr runtime::Duration kRebindRetry = std::chrono::seconds(1);
// The microphone counts as heard while its last chunk is younger than this.
inline constexpr runtime::Duration kMicHeardWithin = std::chrono::seconds(2);
// What the no-audio fallback gives up, named in the status that reports the new source.
inline constexpr std::string_view kProcessLoopbackLabel = "process-loopback";

// The deadline of a re-open job passed before it ended.
struct RebindDeadline {};
using RebindResult = std::variant<runtime::JoinResult<SetupOutcome>, RebindDeadline>;

// Gives up the channel's source: its receiver is dropped, the source stopped in the
// background, a re-open due in 300 ms, and the status published.
void reopen_source(Session& session, SourceChannel channel);

// The channel's event queue closed without a terminal event.
void on_source_closed(Session& session, SourceChannel channel);

// A device or audio-session change: the preferred call-audio target is retried and the
// next capture tick runs the rebind check.
void on_routing_event(Session& session, const RoutingEvent& event);

// The no-audio fallback step of the capture tick; true when it fired. A per-process
// call-audio source that has delivered only zeros for the configured time since the
// first admission, while the capture is released and the microphone is heard, is given
// up: process loopback is disabled for the capture and the call audio re-opened at once.
bool no_audio_fallback_check(Session& session, runtime::Instant now);

// Starts a re-open job (deadline 15 s) for each channel whose slot is empty; a channel
// whose job still runs is retried 1 s later. Nothing while the devices are opening.
void start_source_rebind(Session& session, runtime::Instant now);

// A re-open job ended, died, or passed its deadline.
void on_rebind_done(Session& session, SourceChannel channel, RebindResult result);

// Applies a re-open outcome: a re-opened source replaces the channel's and the status
// reports the change (rebound); a failure retries 1 s later. An outcome that arrives
// after the capture ended is released in the background behind a privacy drain.
void on_rebind_failed(Session& session, SetupOutcome outcome);

}  // namespace zarn::host
