#include "audio/capture/stream.hpp"

#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "audio/capture/capture_loop.hpp"
#include "audio/capture/com_scope.hpp"
#include "audio/duration_text.hpp"
#include "core/log.hpp"
#include "platform/api/thread.hpp"
#include "runtime/one_shot.hpp"

namespace zarn::audio {
namespace {

constexpr auto kTarget = "tavrel_audio::windows::stream";

using Report = runtime::OneShot<core::Result<CaptureInfo>>;

// Everything a capture thread owns. Released when the thread ends, in reverse order of
// declaration: the report sender (a starter still waiting then sees a thread that never
// reported), the opener, and the Delivery last, which closes the audio event queue.
struct ThreadInputs {
  Delivery delivery;
  std::shared_ptr<const platform::Event> stop_event;
  CaptureOptions options;
  ClientOpener opener;
  Report::Sender report;
  std::string name;
};

void report_error(ThreadInputs& in, core::Error error) {
  (void)in.report.complete(std::unexpected(std::move(error)));
}

// Opens, starts and runs the stream. Its Core Audio objects are released on return, in
// the order capture client, audio client, stream event.
void run_stream(ThreadInputs& in) {
  auto opened = in.opener();
  if (!opened) return report_error(in, std::move(opened.error()));
  auto capture = platform::require_interface(opened->client.get_capture_client(),
                                             "GetService<IAudioCaptureClient>");
  if (!capture) return report_error(in, std::move(capture.error()));
  // A starter that has given up has signalled the stop event: no stream for nobody.
  if (platform::wait_for_single_object(*in.stop_event, 0) == platform::kWaitObject0) return;
  const platform::HResult started = opened->client.start();
  if (started.failed()) {
    return report_error(in, platform::hresult_error(started, "IAudioClient::Start"));
  }
  // When the starter is gone it has signalled the stop event; the loop ends at its first
  // wait.
  (void)in.report.complete(capture_info(*opened));
  std::optional<AudioEvent> terminal = run_capture_loop(
      *opened, *capture, *in.stop_event, in.options, in.delivery, platform::audio_clock());
  (void)opened->client.stop();
  if (terminal) (void)in.delivery.deliver_event(std::move(*terminal));
}

void capture_thread_body(ThreadInputs& in) {
  auto apartment = ComScope::enter();
  if (!apartment) return report_error(in, std::move(apartment.error()));
  run_stream(in);
  // COM is left here, after every Core Audio object is gone.
}

}  // namespace

CaptureStream::CaptureStream(std::shared_ptr<const platform::Event> stop_event, std::thread thread)
    : stop_event_(std::move(stop_event)), thread_(std::move(thread)) {}

CaptureStream& CaptureStream::operator=(CaptureStream&& other) noexcept {
  if (this != &other) {
    stop();
    stop_event_ = std::move(other.stop_event_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

CaptureStream::~CaptureStream() {
  stop();
}

void CaptureStream::signal() {
  if (stop_event_) (void)platform::set_event(*stop_event_);
}

void CaptureStream::stop() {
  if (!thread_.joinable()) return;
  signal();
  thread_.join();
}

void CaptureStream::abandon() {
  if (!thread_.joinable()) return;
  signal();
  thread_.detach();
}

core::Result<StartedCapture> spawn_capture_thread(std::string thread_name, CaptureOptions options,
                                                  std::chrono::nanoseconds report_timeout,
                                                  ClientOpener opener) {
  auto queue = make_audio_event_queue();
  auto report = Report::make();
  auto stop_event = platform::create_event(true, false);
  if (!stop_event) return std::unexpected(platform::to_error(stop_event.error()));
  auto shared_stop = std::make_shared<const platform::Event>(std::move(*stop_event));

  std::thread thread;
  try {
    thread = std::thread(
        [in = ThreadInputs{Delivery(std::move(queue.sender)), shared_stop, options,
                           std::move(opener), std::move(report.sender), thread_name}]() mutable {
          platform::set_current_thread_name(in.name);
          try {
            capture_thread_body(in);
          } catch (const std::exception& e) {
            // Like any thread that dies of a fault: the starter or the consumer sees the
            // thread end; the reason goes to standard error.
            std::fprintf(stderr, "capture thread %s failed: %s\n", in.name.c_str(), e.what());
          } catch (...) {
            std::fprintf(stderr, "capture thread %s failed\n", in.name.c_str());
          }
        });
  } catch (const std::system_error& e) {
    return std::unexpected(core::Error(e.what()).context("spawn capture thread"));
  }
  CaptureStream stream(shared_stop, std::move(thread));

  auto outcome = report.receiver.wait_until(
      runtime::saturating_add(runtime::SteadyClock::now(), report_timeout));
  switch (outcome.status) {
    case runtime::OneShotStatus::Completed:
      if (outcome.value && *outcome.value) {
        return StartedCapture{std::move(**outcome.value), std::move(stream),
                              std::move(queue.receiver)};
      }
      stream.stop();
      if (outcome.value) return std::unexpected(std::move(outcome.value->error()));
      return core::fail("capture thread exited without reporting");
    case runtime::OneShotStatus::Released:
    case runtime::OneShotStatus::Pending:
      stream.stop();
      return core::fail("capture thread exited without reporting");
    case runtime::OneShotStatus::TimedOut:
      break;
  }
  const std::string timeout = duration_debug_text(report_timeout);
  ZARN_ERROR(kTarget, "capture thread never reported; abandoning it",
             display("thread", thread_name), display("timeout", timeout));
  stream.abandon();
  return core::fail("capture thread did not report within " + timeout + "; abandoned");
}

}  // namespace zarn::audio
