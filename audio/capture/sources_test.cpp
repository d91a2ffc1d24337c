/*
 * Tests the capture sources against the simulated machine and Core Audio: what `describe` reports
 * before and after `start`, the start log lines, what a failed start leaves behind, and that
 * `stop`, a second `start` and the destructor each join the capture thread. Each test ends by
 * checking that every COM initialisation its threads made was undone. Queue endings are checked
 * through `testing::queue_ending`, which the tests expect to read "Ended closed" once a stream has
 * been joined.
 */
#include "audio/capture/sources.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "audio/capture/testing/sim_capture.hpp"
#include "core/testing/log_capture.hpp"
#include "platform/sim/core_audio.hpp"
#include "platform/sim/machine.hpp"

namespace zarn::audio {
namespace {

namespace sim = platform::sim;
using core::testing::LogCapture;
using namespace std::chrono_literals;

// The ids the simulated microphone and speakers report once opened; a source shows them only after
// a successful start.
constexpr std::string_view kMicId = "{0.0.1.00000000}.{mic-1}";
constexpr std::string_view kSpeakersId = "{0.0.0.00000000}.{speakers-1}";

// Members initialise in declaration order, so the COM counters are read after the simulated
// machine and audio exist, and `expect_com_balanced` measures only what the test's own sources
// did.
class SourcesTest : public ::testing::Test {
 protected:
  void expect_com_balanced() const {
    EXPECT_EQ(sim::com_initializations_outstanding(), com_before_);
    EXPECT_EQ(sim::com_unbalanced_uninitializations(), unbalanced_before_);
  }

  sim::ScopedMachine machine_{sim::Machine{}};
  sim::ScopedAudio audio_{sim::SimAudio{{testing::microphone(), testing::speakers()}}};
  LogCapture logs_;
  const std::int64_t com_before_ = sim::com_initializations_outstanding();
  const std::int64_t unbalanced_before_ = sim::com_unbalanced_uninitializations();
};

// `debug_text` escapes backslashes and quotes in strings and writes the pid as Some(n) or None.
TEST(SourceKindTest, WordsAndDebugText) {
  EXPECT_EQ(to_string(SourceKind::Capture), "capture");
  EXPECT_EQ(to_string(SourceKind::Process), "process");
  EXPECT_EQ(to_string(SourceKind::SessionEndpoint), "session-endpoint");
  EXPECT_EQ(to_string(SourceKind::DefaultEndpoint), "default-endpoint");
  EXPECT_EQ(
      debug_text(SourceDescription{"process:4242", "C:\\a \"b\".exe", 4242, SourceKind::Process}),
      "SourceDescription { endpoint_id: \"process:4242\", name: \"C:\\\\a \\\"b\\\".exe\", "
      "pid: Some(4242), kind: \"process\" }");
  EXPECT_EQ(debug_text(SourceDescription{"id", "", std::nullopt, SourceKind::Capture}),
            "SourceDescription { endpoint_id: \"id\", name: \"\", pid: None, kind: \"capture\" }");
}

// Before any start a source echoes what it was asked for: the requested id, or the communications
// default constant when none was given, and an empty name.
TEST_F(SourcesTest, NewSourcesDescribeWhatTheyWereAskedFor) {
  EXPECT_EQ(
      CaptureSource::microphone(std::nullopt, {})->describe(),
      (SourceDescription{"default:communications:capture", "", std::nullopt, SourceKind::Capture}));
  EXPECT_EQ(
      CaptureSource::endpoint_loopback(std::nullopt, {}, SourceKind::DefaultEndpoint)->describe(),
      (SourceDescription{"default:communications:render", "", std::nullopt,
                         SourceKind::DefaultEndpoint}));
  EXPECT_EQ(CaptureSource::endpoint_loopback("X", {}, SourceKind::SessionEndpoint)->describe(),
            (SourceDescription{"X", "", std::nullopt, SourceKind::SessionEndpoint}));
  EXPECT_EQ(CaptureSource::microphone("X", {})->describe(),
            (SourceDescription{"X", "", std::nullopt, SourceKind::Capture}));
}

// The default microphone resolves to the simulated headset, so the description changes from the
// default constant to the real id and name.
TEST_F(SourcesTest, AStartedMicrophoneNamesTheRealEndpointAndLogsIt) {
  const auto mic = CaptureSource::microphone(std::nullopt, {});
  auto events = mic->start();
  ASSERT_TRUE(events.has_value()) << events.error().full();
  const SourceDescription running{std::string(kMicId), "Headset Microphone", std::nullopt,
                                  SourceKind::Capture};
  EXPECT_EQ(mic->describe(), running);

  const auto started = logs_.find("mic capture started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].level, core::log::Level::Info);
  EXPECT_EQ(started[0].target, "tavrel_audio::windows::capture");
  EXPECT_EQ(started[0].text(),
            "mic capture started endpoint={0.0.1.00000000}.{mic-1} name=\"Headset Microphone\" "
            "autoconvert=true layout=SampleLayout { rate: 16000, channels: 1, format: I16 } "
            "position_rate=16000");

  // Stopping closes the queue and leaves the started report in place.
  mic->stop();
  EXPECT_EQ(testing::queue_ending(*events), "Ended closed");
  EXPECT_EQ(mic->describe(), running);  // the report survives the stop
  expect_com_balanced();
}

TEST_F(SourcesTest, AStartedEndpointLoopbackNamesTheRealEndpointAndLogsIt) {
  // The log capture is made afresh per kind so each pass finds exactly one start line.
  // SessionEndpoint asks for the speakers by id while DefaultEndpoint asks for the default; both
  // resolve to the same speakers, so only the kind differs in the description and log line.
  for (const SourceKind kind : {SourceKind::DefaultEndpoint, SourceKind::SessionEndpoint}) {
    SCOPED_TRACE(to_string(kind));
    LogCapture logs;
    const std::optional<std::string> requested = kind == SourceKind::SessionEndpoint
                                                     ? std::optional<std::string>(kSpeakersId)
                                                     : std::nullopt;
    const auto loopback = CaptureSource::endpoint_loopback(requested, {}, kind);
    auto events = loopback->start();
    ASSERT_TRUE(events.has_value()) << events.error().full();
    EXPECT_EQ(loopback->describe(),
              (SourceDescription{std::string(kSpeakersId), "Speakers", std::nullopt, kind}));
    const auto started = logs.find("endpoint loopback started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].level, core::log::Level::Info);
    EXPECT_EQ(started[0].target, "tavrel_audio::windows::loopback");
    EXPECT_EQ(started[0].text(),
              "endpoint loopback started endpoint={0.0.0.00000000}.{speakers-1} name=\"Speakers\" "
              "autoconvert=true layout=SampleLayout { rate: 16000, channels: 1, format: I16 } "
              "position_rate=16000 kind=" +
                  std::string(to_string(kind)));
  }
  expect_com_balanced();
}

// A microphone asked for a missing id fails in GetDevice, keeps its requested description and can
// still be stopped.
TEST_F(SourcesTest, AFailedStartKeepsNoStreamAndTheLastDescription) {
  const auto missing = CaptureSource::microphone("X", {});
  const auto failed = missing->start();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().full().find("IMMDeviceEnumerator::GetDevice(X)"), std::string::npos)
      << failed.error().full();
  EXPECT_EQ(missing->describe(), (SourceDescription{"X", "", std::nullopt, SourceKind::Capture}));
  missing->stop();

  // The loopback first starts, then a second start hits an injected failure of
  // GetDefaultAudioEndpoint.
  const auto loopback =
      CaptureSource::endpoint_loopback(std::nullopt, {}, SourceKind::DefaultEndpoint);
  auto first = loopback->start();
  ASSERT_TRUE(first.has_value()) << first.error().full();
  sim::fail_next(sim::Call::GetDefaultAudioEndpoint, 0x80070490);
  const auto again = loopback->start();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().full(),
            "GetDefaultAudioEndpoint(eCommunications): Element not found. (0x80070490)");
  // The first stream was stopped before the second start; the last report stays.
  EXPECT_EQ(testing::queue_ending(*first), "Ended closed");
  EXPECT_EQ(loopback->describe(), (SourceDescription{std::string(kSpeakersId), "Speakers",
                                                     std::nullopt, SourceKind::DefaultEndpoint}));
  expect_com_balanced();
}

// Stop on a source that never started does nothing, even twice.
TEST_F(SourcesTest, StopIsHarmlessWhenIdleAndJoinsOnce) {
  const auto idle = CaptureSource::microphone(std::nullopt, {});
  idle->stop();
  idle->stop();

  const auto mic = CaptureSource::microphone(std::nullopt, {});
  auto events = mic->start();
  ASSERT_TRUE(events.has_value()) << events.error().full();
  // Counting AudioClientStop shows the thread's client is stopped once: the second stop finds no
  // stream and joins nothing.
  const auto stops = sim::call_count(sim::Call::AudioClientStop);
  mic->stop();
  EXPECT_EQ(sim::call_count(sim::Call::AudioClientStop), stops + 1);
  mic->stop();
  EXPECT_EQ(sim::call_count(sim::Call::AudioClientStop), stops + 1);
  EXPECT_EQ(testing::queue_ending(*events), "Ended closed");
  expect_com_balanced();
}

// A second start on a running source succeeds, after which both starts are logged and the first
// queue is already closed.
TEST_F(SourcesTest, StartingAgainReplacesTheRunningThreadAfterJoiningIt) {
  const auto loopback =
      CaptureSource::endpoint_loopback(std::nullopt, {}, SourceKind::DefaultEndpoint);
  auto first = loopback->start();
  ASSERT_TRUE(first.has_value()) << first.error().full();
  auto second = loopback->start();
  ASSERT_TRUE(second.has_value()) << second.error().full();
  // The first thread has ended and its queue closed before the second start returned.
  EXPECT_EQ(testing::queue_ending(*first), "Ended closed");
  EXPECT_EQ(logs_.find("endpoint loopback started").size(), 2u);
  loopback->stop();
  EXPECT_EQ(testing::queue_ending(*second), "Ended closed");
  expect_com_balanced();
}

// Checks made right after `reset`, with no wait, show the destructor joined the thread.
TEST_F(SourcesTest, DestroyingARunningSourceJoinsItsThread) {
  std::unique_ptr<CaptureSource> mic = CaptureSource::microphone(std::nullopt, {});
  auto events = mic->start();
  ASSERT_TRUE(events.has_value()) << events.error().full();
  const auto stops = sim::call_count(sim::Call::AudioClientStop);
  mic.reset();
  // Joined: the thread stopped its client and left COM before the destructor returned.
  EXPECT_EQ(sim::call_count(sim::Call::AudioClientStop), stops + 1);
  expect_com_balanced();
  EXPECT_EQ(testing::queue_ending(*events), "Ended closed");
}

}  // namespace
}  // namespace zarn::audio
