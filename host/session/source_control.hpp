#pragma once

// What every source change shares: cancelling the source-setup jobs, stopping the open
// sources, discarding audio the sources queued but the loop has not taken, and
// releasing things whose release may block (stopping a source waits for its capture
// thread) on the blocking pool.

#include <memory>
#include <utility>

#include "host/session/jobs.hpp"
#include "host/session/session.hpp"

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

// Empties a channel's playout buffer and lateness history.
void clear_channel_playout(ChannelStage& stage);

// Releases `value` on the blocking pool and files the job in the background list, so
// that the privacy drain waits for the release.
template <class T>
void release_in_background(Session& session, T value) {
  auto holder = std::make_shared<T>(std::move(value));
  runtime::JoinHandle<void> job = session.blocking().spawn(
      [holder = std::move(holder)](std::stop_token) mutable { holder.reset(); });
  session.background.push_back(job.task());
}

}  // namespace zarn::host
