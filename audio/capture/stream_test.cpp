/*
 * Tests `spawn_capture_thread` and `CaptureStream` against the simulated machine, with real
 * threads. A started stream must report its endpoint, deliver chunks, and on stop queue its
 * terminal event and close; each failure before the report must come back only after the thread is
 * joined; a thread that misses the report deadline is abandoned and never starts its client.
 * Ordering is probed through the lifetimes of objects captured by the opener, whose destruction
 * marks when the thread released its inputs. Every test ends by checking COM initialisations are
 * balanced.
 */
#include "audio/capture/stream.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "audio/capture/endpoint_client.hpp"
#include "audio/capture/testing/sim_capture.hpp"
#include "core/testing/log_capture.hpp"
#include "platform/sim/core_audio.hpp"
#include "platform/sim/machine.hpp"
#include "runtime/waker.hpp"

namespace zarn::audio {
namespace {

namespace sim = platform::sim;
using core::testing::LogCapture;
using platform::DataFlow;
using testing::microphone;
using testing::pcm16_packets;
using namespace std::chrono_literals;

// Real threads are involved: waits for them are bounded, never slept.
constexpr auto kBound = 5s;

// Each call yields a fresh opener over the capture endpoint; a given id makes it look up that
// endpoint instead of the default.
ClientOpener mic_opener(std::optional<std::string> id = std::nullopt) {
  return [id = std::move(id)] { return open_endpoint_client(id, DataFlow::Capture, false); };
}

// The next event, or nothing when the queue has closed.
std::optional<AudioEvent> next_event(AudioEventQueue::Receiver& events) {
  // Bounded by kBound so a stuck thread fails the test instead of hanging it; a timeout also
  // records a failure.
  auto received = events.recv_until(runtime::SteadyClock::now() + kBound);
  EXPECT_NE(received.status, runtime::RecvStatus::TimedOut);
  return std::move(received.item);
}

std::string describe(const std::optional<AudioEvent>& event) {
  return event ? debug_text(*event) : "closed";
}

// The simulated microphone is given 32 packets of 160 frames at 10 ms intervals.
class CaptureThreadTest : public ::testing::Test {
 protected:
  // Whether every COM initialisation of the capture threads has been undone, and none
  // more than that.
  void expect_com_balanced() const {
    EXPECT_EQ(sim::com_initializations_outstanding(), com_before_);
    EXPECT_EQ(sim::com_unbalanced_uninitializations(), unbalanced_before_);
  }

  sim::ScopedMachine machine_{sim::Machine{}};
  sim::ScopedAudio audio_{
      sim::SimAudio{{microphone(pcm16_packets(32, 160, 10ms), testing::float48k_stereo())}}};
  LogCapture logs_;
  const std::int64_t com_before_ = sim::com_initializations_outstanding();
  const std::int64_t unbalanced_before_ = sim::com_unbalanced_uninitializations();
};

TEST_F(CaptureThreadTest, AStartedStreamReportsDeliversAndEndsOnStop) {
  const auto stops = sim::call_count(sim::Call::AudioClientStop);
  auto started = spawn_capture_thread("zarn-mic-capture", {}, kCaptureReportTimeout, mic_opener());
  ASSERT_TRUE(started.has_value()) << started.error().full();
  EXPECT_EQ(started->info, (CaptureInfo{"{0.0.1.00000000}.{mic-1}", "Headset Microphone",
                                        SampleLayout{16000, 1, SampleFormat::I16}, 48000, true}));

  // 32 packets of 10 ms: five whole chunks.
  for (std::uint64_t i = 0; i < 5; ++i) {
    const auto event = next_event(started->events);
    ASSERT_TRUE(event && event->as_chunk()) << describe(event);
    // The expected positions step by 1024, so chunk i begins at i × 1024.
    EXPECT_EQ(event->as_chunk()->device_position, i * 1024);
  }
  started->stream.stop();
  EXPECT_FALSE(started->stream.joinable());
  // The thread has ended: its terminal event and the close are queued already.
  EXPECT_EQ(started->events.size(), 1u);
  EXPECT_EQ(describe(next_event(started->events)), "Ended");
  EXPECT_EQ(describe(next_event(started->events)), "closed");
  EXPECT_EQ(sim::call_count(sim::Call::AudioClientStop), stops + 1);
  expect_com_balanced();
}

// The mutex is needed because the probe's deleter runs on the capture thread and the waker on
// whichever thread wakes the consumer.
TEST_F(CaptureThreadTest, TheQueueClosesOnlyAfterTheThreadHasLetGoOfItsOpener) {
  // Records, at each wake of the consumer, whether the opener had been released by then.
  struct Order {
    std::mutex mutex;
    bool opener_released = false;
    std::vector<bool> at_wakes;
  };
  auto order = std::make_shared<Order>();
  // A null shared_ptr with a deleter: the deleter still runs when the last copy, the one inside
  // the opener, is destroyed.
  std::shared_ptr<void> probe(nullptr, [order](void*) {
    std::lock_guard lock(order->mutex);
    order->opener_released = true;
  });
  auto started = spawn_capture_thread(
      "zarn-mic-capture", {}, kCaptureReportTimeout, [probe = std::move(probe)] {
        return open_endpoint_client(std::nullopt, DataFlow::Capture, false);
      });
  ASSERT_TRUE(started.has_value()) << started.error().full();
  // The waker is attached after start, so each later wake, the close included, records whether the
  // opener was gone by then.
  started->events.attach_waker(runtime::Waker::with_callback([order] {
    std::lock_guard lock(order->mutex);
    order->at_wakes.push_back(order->opener_released);
  }));
  started->stream.stop();

  // The last wake is the close of the queue: everything else was gone by then.
  std::lock_guard lock(order->mutex);
  ASSERT_FALSE(order->at_wakes.empty());
  EXPECT_TRUE(order->at_wakes.back());
  EXPECT_TRUE(order->opener_released);
}

TEST_F(CaptureThreadTest, FailuresBeforeTheReportAreReturnedAfterTheThreadIsJoined) {
  struct Case {
    std::string_view what;
    std::optional<std::pair<sim::Call, std::uint32_t>> fault;
    std::optional<std::string> endpoint;
    std::string_view error;
  };
  // For "capture client missing" GetService is made to return a zero code, so the expected error
  // is the bare context string with no code text. The "stop event" case fails before any thread is
  // spawned.
  const Case cases[] = {
      {"COM", std::pair{sim::Call::CoInitializeEx, 0x80004005u}, std::nullopt,
       "CoInitializeEx failed: 0x80004005"},
      {"opener", std::nullopt, "{gone}",
       "IMMDeviceEnumerator::GetDevice({gone}): Element not found. (0x80070490)"},
      {"capture client", std::pair{sim::Call::GetService, 0x80004005u}, std::nullopt,
       "GetService<IAudioCaptureClient>: Unspecified error (0x80004005)"},
      {"capture client missing", std::pair{sim::Call::GetService, 0u}, std::nullopt,
       "GetService<IAudioCaptureClient>"},
      {"start", std::pair{sim::Call::AudioClientStart, 0x88890004u}, std::nullopt,
       "IAudioClient::Start: 0x88890004"},
      {"stop event", std::pair{sim::Call::CreateEvent, 8u}, std::nullopt,
       "Not enough memory resources are available to process this command. (os error 8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fault applies to the next matching call only, so later cases run unaffected.
    if (c.fault) sim::fail_next(c.fault->first, c.fault->second);
    auto started =
        spawn_capture_thread("zarn-mic-capture", {}, kCaptureReportTimeout, mic_opener(c.endpoint));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().full(), c.error);
    // Joined: the thread has released everything, COM included.
    expect_com_balanced();
  }
  // Across all cases only the "start" case reaches IAudioClient::Start; every other fails earlier.
  EXPECT_EQ(sim::call_count(sim::Call::AudioClientStart), 1u);  // only the failing one
}

// An opener that throws ends the thread before it reports; the starter then sees the report
// released and joins.
TEST_F(CaptureThreadTest, AThreadThatEndsWithoutReportingIsAnError) {
  auto started = spawn_capture_thread(
      "zarn-mic-capture", {}, kCaptureReportTimeout,
      []() -> core::Result<OpenedClient> { throw std::runtime_error("opener fault"); });
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().full(), "capture thread exited without reporting");
  expect_com_balanced();
}

TEST_F(CaptureThreadTest, AThreadThatDoesNotReportInTimeIsAbandonedAndNeverStarts) {
  // The opener blocks on this promise until the test releases it, long after the 50 ms deadline.
  std::promise<void> release;
  // Set when the thread lets go of its opener, at its very end.
  struct EndSignal {
    std::promise<void> ended;
    // Runs when the opener and its captures are destroyed with the thread's inputs, so the future
    // becomes ready only as the thread finishes.
    ~EndSignal() { ended.set_value(); }
  };
  auto signal = std::make_shared<EndSignal>();
  std::future<void> thread_ended = signal->ended.get_future();
  const auto starts = sim::call_count(sim::Call::AudioClientStart);
  const auto services = sim::call_count(sim::Call::GetService);

  auto started =
      spawn_capture_thread("zarn-mic-capture", {}, 50ms,
                           [released = release.get_future().share(), signal = std::move(signal)] {
                             released.wait();
                             return open_endpoint_client(std::nullopt, DataFlow::Capture, false);
                           });
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().full(), "capture thread did not report within 50ms; abandoned");
  const auto errors = logs_.find("capture thread never reported; abandoning it");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, core::log::Level::Error);
  EXPECT_EQ(errors[0].target, "tavrel_audio::windows::stream");
  EXPECT_EQ(errors[0].text(),
            "capture thread never reported; abandoning it thread=zarn-mic-capture timeout=50ms");

  // The opener finishes late; the thread sees the stop signal and never starts the stream.
  release.set_value();
  ASSERT_EQ(thread_ended.wait_for(kBound), std::future_status::ready);
  // GetService ran once more, so the thread got its capture client, then saw the stop event and
  // never called Start.
  EXPECT_EQ(sim::call_count(sim::Call::GetService), services + 1);
  EXPECT_EQ(sim::call_count(sim::Call::AudioClientStart), starts);
  expect_com_balanced();
}

TEST_F(CaptureThreadTest, AThreadInAnotherApartmentCarriesOnAndLeavesCom) {
  // A CoInitializeEx that reports a changed mode still lets the stream start, and the thread then
  // neither holds an initialisation nor calls CoUninitialize.
  sim::fail_next(sim::Call::CoInitializeEx, platform::kRpcEChangedMode.code);
  auto started = spawn_capture_thread("zarn-mic-capture", {}, kCaptureReportTimeout, mic_opener());
  ASSERT_TRUE(started.has_value()) << started.error().full();
  started->stream.stop();
  // Neither an initialisation nor a CoUninitialize of its own.
  expect_com_balanced();
}

TEST_F(CaptureThreadTest, AnInvalidatedDeviceEndsTheThreadByItself) {
  sim::SimEndpoint mic = microphone(pcm16_packets(10, 160, 10ms));
  // Invalidation at 55 ms, with ten 160-frame packets, comes before a whole chunk is collected.
  mic.invalidated_after = 55ms;
  sim::ScopedAudio audio(sim::SimAudio{{mic}});
  auto started = spawn_capture_thread("zarn-mic-capture", {}, kCaptureReportTimeout, mic_opener());
  ASSERT_TRUE(started.has_value()) << started.error().full();

  // The open 960 samples are not flushed: the terminal event comes alone, then the close.
  EXPECT_EQ(describe(next_event(started->events)), "Invalidated");
  EXPECT_EQ(describe(next_event(started->events)), "closed");
  started->stream.stop();  // joins the thread that has ended
  expect_com_balanced();
}

TEST_F(CaptureThreadTest, StoppingIsIdempotentAndReplacingAStreamStopsTheOldOne) {
  auto first = spawn_capture_thread("zarn-mic-capture", {}, kCaptureReportTimeout, mic_opener());
  auto second = spawn_capture_thread("zarn-mic-capture", {}, kCaptureReportTimeout, mic_opener());
  ASSERT_TRUE(first.has_value() && second.has_value());

  // Move assignment stops and joins the thread the target held before taking over the other
  // handle.
  first->stream = std::move(second->stream);  // the first thread is stopped and joined
  std::optional<AudioEvent> event;
  // Drains any chunks the first thread delivered before its stop, up to its terminal event.
  do {
    event = next_event(first->events);
  } while (event && event->as_chunk() != nullptr);
  EXPECT_EQ(describe(event), "Ended");
  EXPECT_EQ(describe(next_event(first->events)), "closed");

  // Stopping twice and then abandoning a stopped handle all do nothing; the moved-from second
  // handle owns no thread either.
  first->stream.stop();  // now the second thread's
  first->stream.stop();
  first->stream.abandon();
  EXPECT_FALSE(first->stream.joinable());
  EXPECT_FALSE(second->stream.joinable());
  expect_com_balanced();
}

}  // namespace
}  // namespace zarn::audio
