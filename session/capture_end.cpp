/*
 * Ends captures on three paths: a page's stop request, a reported failure, and `end_capture`,
 * which both of them reach. `stop_capture` validates the handle and acknowledges it. It then marks
 * the capture Stopping with a deadline, stops the sources and asks the socket channels to close,
 * ending at once only when no socket needs to be waited for. `end_capture` takes the capture out
 * of the session and learns the playout delay for the next capture. It also logs a per-channel
 * audio summary and hands an aborted socket task to the session's background list.
 */
#include "session/capture_end.hpp"

#include <algorithm>

#include "core/audio_frame.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "session/intake.hpp"
#include "session/socket_link.hpp"
#include "session/source_control.hpp"
#include "session/status.hpp"

namespace zarn::host {

namespace {

// 20 ms at 16 kHz: the margin a learned delay keeps.
constexpr std::uint64_t kKeptMarginSamples = 320;

// Multiplies before dividing so the truncation to whole milliseconds happens once, at the end.
std::uint64_t samples_to_ms(std::uint64_t samples) {
  return samples * 1000 / core::kPipelineSampleRate;
}

}  // namespace

void stop_capture(Session& session, std::string_view request_id, std::string_view capture,
                  std::uint64_t generation) {
  // A pause still waiting for its barrier does not refuse a stop.
  std::optional<PendingPause> pending = std::exchange(session.pending_pause, std::nullopt);
  // Validation runs with the pending pause hidden, and the pause is put back afterwards, so a
  // later pause completion can still answer it.
  const bool valid = validate_capture_handle(session, request_id, capture, generation);
  session.pending_pause = std::move(pending);
  if (!valid) return;

  Capture& current = *session.capture;
  ZARN_INFO(kSessionLogTarget, "stop requested", display("capture", current.handle));
  // The acknowledgement is sent before any status, so the page sees the ack first and then
  // "stopping".
  send_command_reply(session, request_id, std::nullopt, current.privacy.generation());
  current.phase = CapturePhase::of(CapturePhase::Kind::Stopping);
  // Past this deadline the capture tick aborts a socket task that has not closed on its own.
  current.stop_deadline = session.now() + kSocketCloseWait;
  publish_status(session, kStateFromPhase);
  stop_sources(session);
  // A false result means there is no admitted socket to wait for. `end_capture` publishes nothing,
  // so Stopped is published here first.
  if (!close_socket_channels(session)) {
    publish_status(session, CaptureState::Stopped);
    end_capture(session);
  }
  // Otherwise the socket's end, or the stop deadline, ends the capture.
}

void on_capture_failed(Session& session, std::string detail) {
  // The detail is redacted once, and only the redacted text reaches both the log and the page.
  std::string redacted = core::redact_tokens(detail);
  ZARN_WARN(kSessionLogTarget, "capture failed", debug("detail", redacted));
  publish_status(session, CaptureState::Error, std::move(redacted));
  end_capture(session);
}

// Stages without a margin are skipped, and the delay is unchanged if none has one. With a delay of
// 1000, margins of 500 and 400 give a smallest of 400, an excess of 80 and a result of 920. A
// smallest margin of 200 gives an excess of 0.
std::uint64_t learned_playout_delay(const Capture& capture) {
  std::optional<std::uint64_t> smallest;
  for (const ChannelStage& stage : capture.stages) {
    if (stage.minimum_margin && (!smallest || *stage.minimum_margin < *smallest)) {
      smallest = stage.minimum_margin;
    }
  }
  if (!smallest) return capture.playout_delay;
  const std::uint64_t excess = *smallest > kKeptMarginSamples ? *smallest - kKeptMarginSamples : 0;
  return capture.playout_delay > excess ? capture.playout_delay - excess : 0;
}

void end_capture(Session& session) {
  // The pending start is dropped even when there is no capture to end.
  session.pending_start.reset();
  stop_sources(session);
  // The capture is removed from the session before anything else, so the code below works on a
  // capture the session no longer holds.
  if (std::optional<Capture> ended = std::exchange(session.capture, std::nullopt)) {
    session.learned_playout_delay = learned_playout_delay(*ended);
    const ChannelStage& mic = ended->stage(SourceChannel::Mic);
    const ChannelStage& system = ended->stage(SourceChannel::System);
    ZARN_INFO(kSessionLogTarget, "capture audio summary",
              display("playout_ms", samples_to_ms(ended->playout_delay)),
              display("mic_chunks", mic.chunks), display("mic_late_dropped", mic.late_dropped),
              display("mic_late_trimmed_ms", samples_to_ms(mic.late_trimmed_samples)),
              display("mic_early_dropped", mic.early_dropped),
              display("system_chunks", system.chunks),
              display("system_late_dropped", system.late_dropped),
              display("system_late_trimmed_ms", samples_to_ms(system.late_trimmed_samples)),
              display("system_early_dropped", system.early_dropped));
    // The socket task is aborted but not awaited. Its handle goes on the background list so the
    // session can still wait for it to finish.
    if (ended->socket) {
      ended->socket->task.abort();
      session.background.push_back(ended->socket->task.task());
      ended->socket->outbound.release();
    }
  }
  close_socket_receivers(session);
  session.status_tick.reset();
}

}  // namespace zarn::host
