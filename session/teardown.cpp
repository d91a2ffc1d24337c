#include "session/teardown.hpp"

#include "session/background_work.hpp"
#include "session/capture_end.hpp"
#include "session/socket_link.hpp"
#include "session/source_control.hpp"

namespace zarn::host {

namespace {

// Waits until the socket task's final reason arrives or its queue closes, at most until
// `deadline`; the reason is discarded.
void await_socket_end(Session& session, runtime::Instant deadline) {
  if (!session.socket_end) return;
  session.socket_end->attach_waker(session.waker);
  for (;;) {
    const runtime::RecvStatus status = session.socket_end->try_recv().status;
    if (status == runtime::RecvStatus::Received || status == runtime::RecvStatus::Closed) return;
    if (session.now() >= deadline) return;
    session.waker.wait_until(deadline);
  }
}

}  // namespace

void shutdown_session(Session& session) {
  offer_tray_status(session, TrayStatus::Stopped);
  cancel_source_setup_jobs(session);
  session.pending_start.reset();
  session.drain.reset();
  session.drain_answers.clear();
  if (session.pending_pause) {
    session.pending_pause->barrier.abort();
    session.pending_pause.reset();
  }
  if (session.capture) session.capture->privacy.close_gate();
  discard_pending_audio(session);
  stop_sources(session);
  if (session.capture) session.capture->phase = CapturePhase::of(CapturePhase::Kind::Stopping);
  const runtime::Instant close_began = session.now();
  if (close_socket_channels(session)) await_socket_end(session, close_began + kSocketCloseWait);
  end_capture(session);

  release_background_work(session);
}

}  // namespace zarn::host
