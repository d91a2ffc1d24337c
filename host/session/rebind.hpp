#pragma once

// Keeping a running capture's sources attached: lost sources, routing changes, the
// periodic re-check and the no-audio fallback.

#include <optional>
#include <variant>

#include "host/session/session.hpp"

namespace zarn::host {

inline constexpr runtime::Duration kReopenDelay = std::chrono::milliseconds(300);
inline constexpr runtime::Duration kRebindCheckPeriod = std::chrono::seconds(5);
inline constexpr runtime::Duration kRebindRetry = std::chrono::seconds(1);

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

// The no-audio fallback step of the capture tick; true when it fired. This build has
// no fallback source to switch to: it never fires.
bool no_audio_fallback_check(Session& session, runtime::Instant now);

// Starts the re-open jobs of the rebind check. This build opens no sources: no job
// starts.
void start_source_rebind(Session& session, runtime::Instant now);

// A re-open job ended, died, or passed its deadline.
void on_rebind_done(Session& session, SourceChannel channel, RebindResult result);

// Applies a re-open outcome: the outcome is released in the background and the channel
// retried 1 s later (this build attaches no re-opened source).
void on_rebind_failed(Session& session, SetupOutcome outcome);

}  // namespace zarn::host
