// The session's capture services over the simulated audio platform: the ladder and the
// re-bind planning end to end, with real sources and capture threads.

#include "session/capture_services.hpp"

#include <gtest/gtest.h>

#include "audio/capture/testing/sim_capture.hpp"
#include "core/testing/log_capture.hpp"
#include "platform/sim/core_audio.hpp"
#include "platform/sim/machine.hpp"

namespace zarn::host {
namespace {

namespace sim = platform::sim;
using namespace std::chrono_literals;

// The same pid ties the simulated audio session to the softphone process.
constexpr std::uint32_t kSoftphonePid = 4242;

// Speakers (the default render endpoint), a headset carrying the softphone's session, and a
// softphone whose process loopback never completes its activation.
sim::SimAudio softphone_world() {
  sim::SimAudio world;
  world.endpoints.push_back(audio::testing::microphone());
  world.endpoints.push_back(audio::testing::speakers());
  // The headset is a non-default copy of the speakers with its own id, so a session-endpoint
  // source is distinguishable from the default render endpoint.
  sim::SimEndpoint headset = audio::testing::speakers();
  headset.id = "{0.0.0.00000000}.{headset-1}";
  headset.name = "Headset";
  headset.default_console = false;
  headset.default_communications = false;
  world.endpoints.push_back(headset);
  world.sessions.push_back(
      sim::SimSession{"session-1", kSoftphonePid, headset.id, platform::kAudioSessionStateActive});
  sim::SimProcess softphone;
  softphone.pid = kSoftphonePid;
  softphone.image_path = "C:\\Program Files\\Tamsel\\TamselSoftPhone.exe";
  // Activation never completes, so process loopback times out and the ladder must fall back.
  softphone.activation_completes = false;
  world.processes.push_back(softphone);
  return world;
}

sim::Machine machine_with_build(std::uint32_t build) {
  sim::Machine machine;
  machine.os_build = build;
  return machine;
}

TEST(CaptureServicesTest, ProcessLoopbackTimingOutFallsBackToTheSessionEndpointAndIsRetried) {
  // On this simulated build the ladder tries process loopback first, as the timeout warning below
  // shows.
  sim::ScopedMachine machine(machine_with_build(22631));
  sim::ScopedAudio audio(softphone_world());
  core::testing::LogCapture logs;
  // A manual clock makes the retry-due instants passed in exact.
  runtime::ManualClock clock;
  std::shared_ptr<CaptureServices> services =
      new_source_selector(sources::audio_source_platform(), clock);

  const runtime::Instant opened_at = clock.now();
  core::Result<OpenedSource> opened = services->open_system_source(std::nullopt);
  ASSERT_TRUE(opened) << opened.error().full();
  EXPECT_EQ(opened->description, (SourceDescription{"{0.0.0.00000000}.{headset-1}", "Headset",
                                                    std::nullopt, SourceKind::SessionEndpoint}));
  EXPECT_EQ(opened->softphone_name, "TamselSoftPhone.exe");
  EXPECT_FALSE(opened->no_softphone);
  const auto warned = logs.find("process loopback failed; falling back, will retry");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].text(),
            "process loopback failed; falling back, will retry pid=4242 error=process loopback "
            "activation did not complete within 5s");

  // A job's copy shares the record: before the retry is due the source stays; once due, the
  // process is tried again and, still failing, the fallback is kept.
  std::shared_ptr<CaptureServices> job = services->copy();
  // At 9 s after the open no retry is made and nothing is logged. By 10 s the retry is due, fails
  // again and keeps the fallback.
  auto kept = job->retry_system_source(opened->description, false, std::nullopt, opened_at + 9s);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::nullopt);
  EXPECT_TRUE(logs.find("preferred system target still failing; keeping the fallback").empty());
  auto retried =
      job->retry_system_source(opened->description, false, std::nullopt, opened_at + 10s);
  ASSERT_TRUE(retried);
  EXPECT_EQ(*retried, std::nullopt);
  const auto still_failing =
      logs.find("preferred system target still failing; keeping the fallback");
  ASSERT_EQ(still_failing.size(), 1u);
  EXPECT_EQ(still_failing[0].text(),
            "preferred system target still failing; keeping the fallback target=Process { pid: "
            "4242 } error=process loopback activation did not complete within 5s");

  // A forced re-bind runs the whole ladder again and hands over a new source.
  auto forced = job->retry_system_source(opened->description, true, std::nullopt, opened_at + 11s);
  ASSERT_TRUE(forced) << forced.error().full();
  ASSERT_TRUE(*forced);
  EXPECT_EQ((*forced)->description.kind, SourceKind::SessionEndpoint);
  // Completes the activations the softphone left pending, so none is still outstanding when the
  // test ends.
  sim::complete_pending_activations();
}

TEST(CaptureServicesTest, WithoutProcessLoopbackTheSessionEndpointIsOpenedFirst) {
  sim::ScopedMachine machine(machine_with_build(20347));
  sim::ScopedAudio audio(softphone_world());
  core::testing::LogCapture logs;
  std::shared_ptr<CaptureServices> services = new_source_selector();
  core::Result<OpenedSource> opened = services->open_system_source(std::nullopt);
  ASSERT_TRUE(opened) << opened.error().full();
  EXPECT_EQ(opened->description.kind, SourceKind::SessionEndpoint);
  // No process-loopback activation is attempted on this build.
  EXPECT_EQ(sim::call_count(sim::Call::ActivateAudioInterfaceAsync), 0u);
  EXPECT_TRUE(logs.find("process loopback failed; falling back, will retry").empty());

  // An unknown microphone id falls back to the default endpoint and logs a note instead of
  // failing.
  core::Result<OpenedSource> mic = services->open_mic_source("missing");
  ASSERT_TRUE(mic) << mic.error().full();
  EXPECT_EQ(mic->description.endpoint_id, "{0.0.1.00000000}.{mic-1}");
  EXPECT_EQ(logs.find("selected microphone is not present; using the default").size(), 1u);

  core::Result<std::vector<CaptureEndpointInfo>> capture = services->list_capture_endpoints();
  ASSERT_TRUE(capture);
  // Only the capture endpoint is listed; the render endpoints in the world do not appear.
  EXPECT_EQ(*capture, (std::vector<CaptureEndpointInfo>{
                          {"{0.0.1.00000000}.{mic-1}", "Headset Microphone", true, true}}));
  core::Result<std::vector<RenderSessionInfo>> sessions = services->list_render_sessions();
  ASSERT_TRUE(sessions);
  EXPECT_EQ(*sessions, (std::vector<RenderSessionInfo>{
                           {kSoftphonePid, "C:\\Program Files\\Tamsel\\TamselSoftPhone.exe",
                            "{0.0.0.00000000}.{headset-1}", "Headset"}}));
}

}  // namespace
}  // namespace zarn::host
