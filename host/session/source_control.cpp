/*
 * Shared teardown for source changes. Setup jobs are cancelled by setting their flag, aborting
 * their task and filing them as abandoned. Open sources are moved out of the capture and stopped
 * together on one blocking-pool job filed in the background list. Discarding pending audio empties
 * both event queues without handling them, and clears the capture's playout state and held audio.
 */
#include "host/session/source_control.hpp"

#include <vector>

namespace zarn::host {

namespace {

template <class Job>
void abandon(Session& session, std::optional<Job>& slot) {
  if (!slot) return;
  // The flag is set before the abort, so a job body that keeps running sees the cancel at its next
  // check.
  slot->cancel->store(true);
  slot->job.abort();
  // The job and its flag move into session.abandoned, so the task handle outlives the emptied
  // slot.
  session.abandoned.push_back(AbandonedJob{std::move(slot->job), std::move(slot->cancel)});
  slot.reset();
}

// Takes events until the queue is empty or closed; a terminal event closes the queue.
void drain_source_queue(std::optional<AudioEventReceiver>& receiver) {
  if (!receiver) return;
  for (;;) {
    runtime::RecvResult<audio::AudioEvent> next = receiver->try_recv();
    // Any status other than Received ends the drain; after a terminal event closes the queue, the
    // next try_recv stops the loop.
    if (next.status != runtime::RecvStatus::Received) return;
    if (next.item->is_terminal()) receiver->close();
  }
}

}  // namespace

void cancel_source_setup_jobs(Session& session) {
  // The re-open jobs' deadlines are dropped before they are abandoned.
  if (session.mic_rebind_job) session.mic_rebind_job->deadline.reset();
  if (session.system_rebind_job) session.system_rebind_job->deadline.reset();
  abandon(session, session.mic_rebind_job);
  abandon(session, session.system_rebind_job);
  abandon(session, session.device_open_job);
}

void stop_sources(Session& session) {
  cancel_source_setup_jobs(session);
  session.mic_events.reset();
  session.system_events.reset();
  session.routing.reset();
  // Receivers and jobs are dropped even without a capture; only stopping the sources needs one.
  if (!session.capture) return;
  std::vector<std::unique_ptr<CaptureSource>> sources;
  for (ChannelStage* stage : {&session.capture->mic, &session.capture->system}) {
    if (stage->source) sources.push_back(std::move(stage->source));
  }
  // No job is spawned when neither stage held a source.
  if (sources.empty()) return;
  runtime::JoinHandle<void> job =
      session.blocking().spawn([sources = std::move(sources)](std::stop_token) mutable {
        for (auto& source : sources) {
          source->stop();
          source.reset();
        }
      });
  session.background.push_back(job.task());
}

void discard_pending_audio(Session& session) {
  drain_source_queue(session.mic_events);
  drain_source_queue(session.system_events);
  if (!session.capture) return;
  Capture& capture = *session.capture;
  // Set after both queues are drained, recording the instant of the discard.
  capture.discard_boundary = session.now();
  clear_channel_playout(capture.mic);
  clear_channel_playout(capture.system);
  capture.held_audio.clear();
}

void clear_channel_playout(ChannelStage& stage) {
  // The stage holds no placed audio until the playout stage is part of the build.
  (void)stage;
}

}  // namespace zarn::host
