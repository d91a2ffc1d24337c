/*
 * Runs one capture tick for the session: background work first, then either the end of a stopping
 * capture or the audio move followed by the timed checks. Audio moves, the token wait, the
 * no-audio fallback and the rebind check run in that order. The session's capture is checked again
 * after each step that can end it, so later steps never touch a capture that is gone.
 */
#include "session/capture_tick.hpp"

#include <array>
#include <string>

#include "session/background_work.hpp"
#include "session/capture_end.hpp"
#include "session/playout.hpp"
#include "session/rebind.hpp"
#include "session/socket_link.hpp"
#include "session/status.hpp"

namespace zarn::host {

namespace {

// A stopping capture ends at its stop deadline, once its socket task has finished
// (aborted again on every tick until it has).
void end_at_stop_deadline(Session& session, runtime::Instant now) {
  Capture& capture = *session.capture;
  if (!capture.stop_deadline || now < *capture.stop_deadline) return;
  // The socket task is aborted again on each tick past the deadline. The capture ends only on a
  // tick that finds the task finished.
  if (capture.socket) {
    capture.socket->task.abort();
    if (!capture.socket->task.finished()) return;
  }
  publish_status(session, CaptureState::Stopped);
  end_capture(session);
}

// The tick's frames of both channels, then held ones, wake the socket task once.
[[gnu::hot]] void move_audio(Session& session, runtime::Instant now) {
  const TickHandoff handoff(*session.capture);
  std::array<std::int16_t, audio::kChunkSamples> block;
  for (SourceChannel channel : kSourceChannels) {
    pull_block_into(session.capture->stage(channel), now, block);
    pump_block_to_socket(session, channel, block);
  }
  send_held_audio(session, kHeldAudioPerTick);
}

// True when the capture failed because no token came within the wait.
bool token_wait_expired(Session& session, runtime::Instant now) {
  const CapturePhase& phase = session.capture->phase;
  // Fails only in AwaitingToken once the deadline has passed. A phase without a reason gives a
  // detail that starts with "; no tavrel.token within …s".
  if (!phase.is(CapturePhase::Kind::AwaitingToken) || now < phase.deadline) return false;
  std::string detail = phase.reason ? phase.reason->text() : std::string();
  detail += "; no tavrel.token within " + std::to_string(kTokenWait.count()) + "s";
  on_capture_failed(session, std::move(detail));
  return true;
}

void rebind_check(Session& session, runtime::Instant now, bool fallback_fired) {
  Capture& capture = *session.capture;
  // Due when a scheduled check time has passed, or when a full kRebindCheckPeriod has gone by
  // since the last check.
  const bool due = (capture.next_rebind_check && now >= *capture.next_rebind_check) ||
                   now - capture.last_rebind_check >= kRebindCheckPeriod;
  // While a device-open job runs, nothing is reset, so the check stays due and is tried again on a
  // later tick.
  if (!due || session.device_open_job) return;
  capture.next_rebind_check.reset();
  capture.last_rebind_check = now;
  // When the no-audio fallback fired on this tick, a status is published before the rebind starts.
  if (fallback_fired) publish_status(session, kStateFromPhase);
  start_source_rebind(session, now);
}

}  // namespace

[[gnu::hot]] void run_capture_tick(Session& session) {
  // Deferred background work is spawned on every tick, even during an emergency stop's drain or
  // without a capture.
  spawn_deferred_tasks(session);
  if (session.drain && session.drain->ends_capture) return;
  const runtime::Instant now = session.now();
  if (!session.capture) return;
  if (session.capture->phase.is(CapturePhase::Kind::Stopping)) {
    end_at_stop_deadline(session, now);
    return;
  }
  move_audio(session, now);
  // Moving audio can end the capture, so it is checked again before the token wait.
  if (!session.capture || token_wait_expired(session, now)) return;
  const bool fallback_fired = no_audio_fallback_check(session, now);
  // The fallback check can end the capture as well.
  if (!session.capture) return;
  rebind_check(session, now, fallback_fired);
}

}  // namespace zarn::host
