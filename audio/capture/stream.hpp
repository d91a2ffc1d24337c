#pragma once

// Capture threads: every open capture source runs its Core Audio stream on an operating-
// system thread of its own. `spawn_capture_thread` starts one and waits (bounded) for its
// report; the returned `CaptureStream` is the handle that stops it.
//
// The thread, in order: COM for the multithreaded apartment; the source's opener; the
// capture client; a last look at the stop event (a starter that gave up gets no stream);
// IAudioClient::Start; the report; the capture loop; IAudioClient::Stop; the terminal
// event; releasing everything, COM last; then the audio event queue closes.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "audio/capture/opened_client.hpp"
#include "audio/delivery.hpp"
#include "core/error.hpp"
#include "platform/api/core_audio.hpp"
#include "runtime/clock.hpp"

namespace zarn::audio {

// The report deadline the sources give their capture threads.
inline constexpr std::chrono::seconds kCaptureReportTimeout{10};

// Opens the stream's client. Runs on the capture thread after COM is initialised; the
// microphone passes open_endpoint_client with its endpoint, the loopback sources theirs.
using ClientOpener = std::move_only_function<core::Result<OpenedClient>()>;

// The handle of a running capture thread. Stopping signals the thread's stop event and
// waits for the thread to end, after which the thread's audio event queue has received
// its terminal event (if any) and closed. Destroying a stream stops it.
//
// Stopping blocks for as long as the capture thread takes to finish its current drain
// and release its Core Audio objects: never destroy a CaptureStream (or a source that
// owns one) on the session loop's thread; hand it to the blocking pool instead.
class CaptureStream {
 public:
  CaptureStream(std::shared_ptr<const platform::Event> stop_event, std::thread thread);
  CaptureStream(CaptureStream&& other) noexcept = default;
  // Stops the stream this one held before taking over the other.
  CaptureStream& operator=(CaptureStream&& other) noexcept;
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;
  ~CaptureStream();

  // Signals the stop event (a failure to signal is ignored) and joins the thread. Never
  // fails; does nothing once the thread has been stopped or abandoned.
  void stop();
  // Signals the stop event and lets the thread run on without waiting for it.
  void abandon();
  // Whether the handle still owns its thread (neither stopped nor abandoned).
  bool joinable() const { return thread_.joinable(); }

 private:
  void signal();

  std::shared_ptr<const platform::Event> stop_event_;
  std::thread thread_;
};

// A started stream as its source receives it.
struct StartedCapture {
  CaptureInfo info;
  CaptureStream stream;
  AudioEventQueue::Receiver events;  // kAudioEventQueueCapacity; closes when the thread ends
};

// Starts a capture thread named `thread_name` that opens its client with `opener` and
// captures with `options`, and waits at most `report_timeout` for its report. On an
// error, or a thread that ended without reporting, the thread has been stopped and joined
// when this returns; after the timeout it has only been told to stop ("capture thread did
// not report within 10s; abandoned"). Blocks the calling thread: call it from a blocking
// job, never from the session loop.
[[nodiscard]] core::Result<StartedCapture> spawn_capture_thread(
    std::string thread_name, CaptureOptions options, std::chrono::nanoseconds report_timeout,
    ClientOpener opener);

}  // namespace zarn::audio
