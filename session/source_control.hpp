#pragma once

// What every source change shares: cancelling the source-setup jobs, stopping the open
// sources (on the blocking pool: stopping a source waits for its capture thread), and
// discarding audio the sources queued but the loop has not taken.

#include "session/session.hpp"

namespace zarn::host {

// Cancels the device-open job and both re-open jobs: each gets its cancel flag set and
// its task aborted, and is filed in the abandoned-job list (nothing waits for it here).
void cancel_source_setup_jobs(Session& session);

// Cancels the source-setup jobs, closes the source and routing receivers, and stops
// the capture's two sources on the blocking pool (a task of the background list).
void stop_sources(Session& session);

// Drops what the two source queues hold (a terminal event closes its queue, so that the
// loop sees the close); with a capture, also the channels' pending playout and the
// held audio, and sets the discard boundary.
void discard_pending_audio(Session& session);

// Empties a channel's playout buffer and lateness history (its newest record folded
// into the minimum margin first) and ends its late run.
void clear_channel_playout(ChannelStage& stage);

}  // namespace zarn::host
