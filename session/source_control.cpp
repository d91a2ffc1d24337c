/*
 * Stops and flushes a session's capture sources. stop_sources cancels the setup jobs, drops every
 * source and routing receiver, and moves each stage's source into one list that stop_in_background
 * stops. discard_pending_audio first drains each source queue. With a capture, it then sets the
 * discard boundary to the session's current time, clears every channel's playout through
 * clear_channel_playout, and empties the held audio.
 */
#include "session/source_control.hpp"

#include <vector>

#include "session/background_work.hpp"
#include "session/lateness.hpp"

namespace zarn::host {

namespace {

// Takes events until the queue is empty or closed; a terminal event closes the queue.
void drain_source_queue(std::optional<AudioEventReceiver>& receiver) {
  if (!receiver) return;
  for (;;) {
    runtime::RecvResult<audio::AudioEvent> next = receiver->try_recv();
    // The loop ends at the first result that is not Received. A terminal event only closes the
    // queue, and the loop keeps calling try_recv until that stops yielding items.
    if (next.status != runtime::RecvStatus::Received) return;
    if (next.item->is_terminal()) receiver->close();
  }
}

}  // namespace

void cancel_source_setup_jobs(Session& session) {
  for (std::optional<RebindJob>& slot : session.rebind_jobs) abandon_setup_job(session, slot);
  abandon_setup_job(session, session.device_open_job);
}

void stop_sources(Session& session) {
  cancel_source_setup_jobs(session);
  for (std::optional<AudioEventReceiver>& receiver : session.source_events) receiver.reset();
  session.routing.reset();
  if (!session.capture) return;
  std::vector<std::unique_ptr<CaptureSource>> sources;
  // Moving each source out leaves the stage without one, so nothing stays behind to be stopped
  // twice.
  for (ChannelStage& stage : session.capture->stages) sources.push_back(std::move(stage.source));
  stop_in_background(session, std::move(sources));
}

void discard_pending_audio(Session& session) {
  for (std::optional<AudioEventReceiver>& receiver : session.source_events) {
    drain_source_queue(receiver);
  }
  if (!session.capture) return;
  Capture& capture = *session.capture;
  capture.discard_boundary = session.now();
  for (ChannelStage& stage : capture.stages) clear_channel_playout(stage);
  capture.held_audio.clear();
}

void clear_channel_playout(ChannelStage& stage) {
  stage.buffer.clear();
  forget_arrivals(stage);
}

}  // namespace zarn::host
