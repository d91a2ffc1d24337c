/*
 * Tests the process-loopback gate, activation, opener and source against the simulated platform.
 * The fixtures install a simulated machine with a chosen build and an audio world holding one
 * process, capture log records, and snapshot the COM counters so a test can check that COM use
 * stays balanced. Faults are injected per simulated call with fail_next and fail_nth. The
 * simulated clock and the recorded Initialize calls show how long waits lasted and what format was
 * requested.
 */
#include "audio/capture/process_loopback.hpp"

#include <gtest/gtest.h>

#include "audio/capture/com_scope.hpp"
#include "audio/capture/testing/sim_capture.hpp"
#include "core/testing/log_capture.hpp"
#include "platform/api/process.hpp"
#include "platform/sim/core_audio.hpp"
#include "platform/sim/machine.hpp"

namespace zarn::audio {
namespace {

namespace sim = platform::sim;
using core::testing::LogCapture;
using namespace std::chrono_literals;

// The target pid, which appears in endpoint ids as "process:4242".
constexpr std::uint32_t kPid = 4242;
constexpr std::string_view kImage = "C:\\Program Files\\Tamsel\\TamselSoftPhone.exe";

// The one simulated process. Tests copy it and change it for failed results, refused rates, a
// missing image path or activations that never complete.
sim::SimProcess softphone() {
  return sim::SimProcess{.pid = kPid, .image_path = std::string(kImage)};
}

sim::SimAudio world(sim::SimProcess process = softphone()) {
  sim::SimAudio audio;
  audio.processes = {std::move(process)};
  return audio;
}

sim::Machine machine_with_build(std::optional<std::uint32_t> build) {
  sim::Machine machine;
  machine.os_build = build;
  return machine;
}

// Members are built in declaration order, so the COM counters are read after the machine, world
// and log capture are installed. expect_com_balanced compares against that state.
class ProcessLoopbackTest : public ::testing::Test {
 protected:
  // Both the outstanding initialisations and the unbalanced uninitialisations must match the
  // fixture's snapshot.
  void expect_com_balanced() const {
    EXPECT_EQ(sim::com_initializations_outstanding(), com_before_);
    EXPECT_EQ(sim::com_unbalanced_uninitializations(), unbalanced_before_);
  }

  sim::ScopedMachine machine_{machine_with_build(22631)};
  sim::ScopedAudio audio_{world()};
  LogCapture logs_;
  const std::int64_t com_before_ = sim::com_initializations_outstanding();
  const std::int64_t unbalanced_before_ = sim::com_unbalanced_uninitializations();
};

// Tests that call the activation directly join COM as the capture thread would.
class ActivationTest : public ProcessLoopbackTest {
 protected:
  // Joined for the whole test. Being a derived member, it is left before the base fixture's
  // machine and world are torn down.
  ComScope apartment_ = *ComScope::enter();
};

// Builds on both sides of kProcessLoopbackMinBuild decide support. Then RtlGetVersion fails for
// the two lookups that follow, one direct and one through process_loopback_os_supported, and an
// unknown build counts as unsupported.
TEST(ProcessLoopbackGateTest, TheBuildNumberDecides) {
  struct Case {
    std::uint32_t build;
    bool supported;
  };
  for (const Case c :
       {Case{19045, false}, Case{20347, false}, Case{20348, true}, Case{22631, true}}) {
    SCOPED_TRACE(c.build);
    sim::ScopedMachine machine(machine_with_build(c.build));
    EXPECT_EQ(windows_build_number(), c.build);
    EXPECT_EQ(process_loopback_os_supported(), c.supported);
  }
  sim::ScopedMachine machine(machine_with_build(22631));
  sim::fail_next(sim::Call::RtlGetVersion, 0xC0000001, 2);
  EXPECT_EQ(windows_build_number(), std::nullopt);
  EXPECT_FALSE(process_loopback_os_supported());
}

TEST_F(ActivationTest, UnsupportedPlatformsGiveTheirOwnErrorFromTheCallOrTheResult) {
  // Each unsupported code is injected both as the failure of the asynchronous call and as the
  // activation result. Both ways must give the same error text, kind and code.
  for (const std::uint32_t code : {0x80070032u, 0x80004001u, 0x80004002u, 0x80040154u}) {
    const std::string expected =
        "process loopback is not supported here (" + platform::hresult_hex({code}) + ")";
    for (const bool from_result : {false, true}) {
      SCOPED_TRACE(expected + (from_result ? " from the result" : " from the call"));
      sim::SimProcess process = softphone();
      if (from_result) {
        process.activation_result = platform::HResult{code};
      } else {
        sim::fail_next(sim::Call::ActivateAudioInterfaceAsync, code);
      }
      sim::ScopedAudio audio(world(process));
      const auto activated = activate_process_loopback(kPid, kActivationWaitOpen);
      ASSERT_FALSE(activated.has_value());
      EXPECT_EQ(activated.error().full(), expected);
      EXPECT_EQ(activated.error().kind(), core::ErrorKind::ProcessLoopbackUnsupported);
      EXPECT_EQ(activated.error().code(), static_cast<std::int64_t>(code));
      EXPECT_TRUE(is_process_loopback_unsupported(activated.error()));
      // Wrapping the error in an outer context must not hide its kind.
      EXPECT_TRUE(is_process_loopback_unsupported(core::Error(activated.error()).context("outer")));
    }
  }
  // An error whose text is an unsupported code is still not of that kind.
  EXPECT_FALSE(is_process_loopback_unsupported(core::Error("0x80070032")));
}

// Each activation step fails in turn with its context checked. This includes the fault code 0
// cases that yield no interface, a wait returning something other than success or timeout, and
// event creation failing with an OS error.
TEST_F(ActivationTest, OtherActivationFailuresCarryTheirContexts) {
  struct Case {
    std::optional<std::pair<sim::Call, std::uint32_t>> fault;
    platform::HResult result;
    std::string_view error;
  };
  const Case cases[] = {
      {std::pair{sim::Call::ActivateAudioInterfaceAsync, 0x80004005u}, platform::kSOk,
       "ActivateAudioInterfaceAsync(process loopback): Unspecified error (0x80004005)"},
      {std::pair{sim::Call::ActivateAudioInterfaceAsync, 0u}, platform::kSOk,
       "ActivateAudioInterfaceAsync(process loopback)"},
      {std::nullopt, platform::kEFail,
       "process loopback activation result: Unspecified error (0x80004005)"},
      {std::pair{sim::Call::GetActivateResult, 0x80004005u}, platform::kSOk,
       "GetActivateResult: Unspecified error (0x80004005)"},
      {std::pair{sim::Call::GetActivateResult, 0u}, platform::kSOk,
       "activation returned no interface"},
      {std::pair{sim::Call::QueryAudioClient, 0x80004002u}, platform::kSOk,
       "activated interface is not IAudioClient: No such interface supported (0x80004002)"},
      {std::pair{sim::Call::QueryAudioClient, 0u}, platform::kSOk,
       "activated interface is not IAudioClient"},
      {std::pair{sim::Call::WaitForSingleObject, 0xFFFFFFFFu}, platform::kSOk,
       "waiting for activation failed: 4294967295"},
      {std::pair{sim::Call::WaitForSingleObject, 0x80u}, platform::kSOk,
       "waiting for activation failed: 128"},
      {std::pair{sim::Call::CreateEvent, 8u}, platform::kSOk,
       "Not enough memory resources are available to process this command. (os error 8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    sim::SimProcess process = softphone();
    process.activation_result = c.result;
    sim::ScopedAudio audio(world(process));
    if (c.fault) sim::fail_next(c.fault->first, c.fault->second);
    const auto activated = activate_process_loopback(kPid, kActivationWaitOpen);
    ASSERT_FALSE(activated.has_value());
    EXPECT_EQ(activated.error().full(), c.error);
    // None of these codes is an unsupported one, so none of these errors may carry that kind.
    EXPECT_FALSE(is_process_loopback_unsupported(activated.error()));
  }
}

// The activation never completes, so the open waits exactly kActivationWaitOpen on the simulated
// clock and then fails with the timeout text.
TEST_F(ActivationTest, AnActivationThatNeverCompletesTimesOutAndALateCompletionIsHarmless) {
  sim::SimProcess process = softphone();
  process.activation_completes = false;
  sim::ScopedAudio audio(world(process));
  const auto before = audio.clock().now();
  const auto opened = open_process_loopback_client(kPid);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().full(), "process loopback activation did not complete within 5s");
  EXPECT_EQ(audio.clock().now() - before, 5s);
  // The handler still holds the event that the caller has let go of.
  sim::complete_pending_activations();
}

// Four probe cases on this process: success; a timeout that gives false; an unsupported result or
// a failed COM join that gives false; and a thread already in a single-threaded apartment, where
// the probe succeeds and leaves the COM count as it was.
TEST_F(ProcessLoopbackTest, TheProbeActivatesThisProcessWithinTwoSeconds) {
  const std::uint32_t self = platform::current_process_id();
  {
    sim::SimProcess process = softphone();
    process.pid = self;
    sim::ScopedAudio audio(world(process));
    EXPECT_TRUE(probe_process_loopback());
    expect_com_balanced();
  }
  {
    sim::SimProcess process = softphone();
    process.pid = self;
    process.activation_completes = false;
    sim::ScopedAudio audio(world(process));
    const auto before = audio.clock().now();
    EXPECT_FALSE(probe_process_loopback());
    // The probe waits kActivationWaitProbe, which is shorter than the open's wait.
    EXPECT_EQ(audio.clock().now() - before, 2s);
    sim::complete_pending_activations();
    expect_com_balanced();
  }
  {
    sim::SimProcess process = softphone();
    process.pid = self;
    process.activation_result = platform::kErrorNotSupported;
    sim::ScopedAudio audio(world(process));
    EXPECT_FALSE(probe_process_loopback());
    // With CoInitializeEx failing, the probe returns false before any activation.
    sim::fail_next(sim::Call::CoInitializeEx, 0x8000FFFF);
    EXPECT_FALSE(probe_process_loopback());
    expect_com_balanced();
  }
  {
    // A thread in a single-threaded apartment: the probe proceeds and leaves it there.
    sim::SimProcess process = softphone();
    process.pid = self;
    sim::ScopedAudio audio(world(process));
    sim::ScopedSingleThreadedApartment sta;
    const auto outstanding = sim::com_initializations_outstanding();
    EXPECT_TRUE(probe_process_loopback());
    EXPECT_EQ(sim::com_initializations_outstanding(), outstanding);
    EXPECT_EQ(sim::com_unbalanced_uninitializations(), unbalanced_before_);
  }
}

// The happy path: one activation, one Initialize with the plain float mono header for 16000 Hz, an
// event-driven stream, and no log records.
TEST_F(ActivationTest, TheStreamIsSixteenKilohertzFloatMonoWithAnEvent) {
  const auto activations = sim::call_count(sim::Call::ActivateAudioInterfaceAsync);
  const auto opened = open_process_loopback_client(kPid);
  ASSERT_TRUE(opened.has_value()) << opened.error().full();
  EXPECT_EQ(opened->endpoint_id, "process:4242");
  EXPECT_EQ(opened->name, kImage);
  EXPECT_EQ(opened->layout, (SampleLayout{16000, 1, SampleFormat::F32}));
  EXPECT_EQ(opened->position_rate, 16000u);
  EXPECT_FALSE(opened->autoconvert);
  EXPECT_TRUE(opened->stream_event.has_value());
  EXPECT_FALSE(opened->poll_interval.has_value());
  // Exactly one activation, because the contract rate was accepted.
  EXPECT_EQ(sim::call_count(sim::Call::ActivateAudioInterfaceAsync), activations + 1);

  const auto initializes = sim::recorded_initializes();
  ASSERT_EQ(initializes.size(), 1u);
  EXPECT_EQ(initializes[0].stream_flags, 0x00060000u);
  EXPECT_EQ(initializes[0].buffer_duration, 2'000'000);
  EXPECT_EQ(initializes[0].periodicity, 0);
  // WAVEFORMATEX: tag 3, 1 channel, 16000 Hz, 64000 B/s, align 4, 32 bits, cbSize 0.
  EXPECT_EQ(initializes[0].format, (platform::WaveFormatBytes{3, 0, 1, 0, 0x80, 0x3E, 0, 0, 0x00,
                                                              0xFA, 0, 0, 4, 0, 32, 0, 0, 0}));
  // No refusal happened, so the fallback's info record must not appear.
  EXPECT_TRUE(logs_.records().empty()) << logs_.all_text();
}

// The process accepts only 48000 Hz and has no image path. The open activates and initialises
// twice, reports 48 kHz with an empty name, and logs one info record with the pid and the 16000 Hz
// Initialize error.
TEST_F(ActivationTest, ARefusedContractRateFallsBackToFortyEightKilohertzOnce) {
  sim::SimProcess process = softphone();
  process.image_path = std::nullopt;
  process.accepted_rates = {48000};
  sim::ScopedAudio audio(world(process));
  const auto activations = sim::call_count(sim::Call::ActivateAudioInterfaceAsync);
  const auto opened = open_process_loopback_client(kPid);
  ASSERT_TRUE(opened.has_value()) << opened.error().full();
  EXPECT_EQ(opened->endpoint_id, "process:4242");
  EXPECT_EQ(opened->name, "");
  EXPECT_EQ(opened->layout, (SampleLayout{48000, 1, SampleFormat::F32}));
  EXPECT_EQ(opened->position_rate, 48000u);
  EXPECT_EQ(sim::call_count(sim::Call::ActivateAudioInterfaceAsync), activations + 2);
  const auto initializes = sim::recorded_initializes();
  ASSERT_EQ(initializes.size(), 2u);
  EXPECT_EQ(initializes[1].format,
            platform::wave_format(platform::kWaveFormatIeeeFloat, 1, 48000, 32));
  EXPECT_EQ(initializes[1].stream_flags, 0x00060000u);

  const auto records = logs_.records();
  ASSERT_EQ(records.size(), 1u) << logs_.all_text();
  EXPECT_EQ(records[0].level, core::log::Level::Info);
  EXPECT_EQ(records[0].target, "tavrel_audio::windows::loopback::process");
  EXPECT_EQ(records[0].message,
            "process loopback refused the contract rate; converting from 48 kHz");
  ASSERT_EQ(records[0].fields.size(), 2u);
  EXPECT_EQ(records[0].fields[0], (std::pair<std::string, std::string>{"pid", "4242"}));
  EXPECT_EQ(records[0].fields[1].first, "error");
  // rfind at position 0 checks that the error text starts with the 16000 Hz context, without
  // pinning the HRESULT text that follows.
  EXPECT_EQ(records[0].fields[1].second.rfind(
                "IAudioClient::Initialize(process loopback, 16000 Hz): ", 0),
            0u)
      << records[0].fields[1].second;
}

// Three ways the open still fails. In the first, both rates are refused, and the error names 48000
// Hz with the HRESULT as a second link. In the second, the fallback activation fails with an
// unsupported code that is returned unchanged. In the third, SetEventHandle fails.
TEST_F(ActivationTest, RefusalsOfBothRatesOrFailuresAfterThemEndTheOpen) {
  {
    sim::SimProcess process = softphone();
    process.accepted_rates = {};
    sim::ScopedAudio audio(world(process));
    const auto activations = sim::call_count(sim::Call::ActivateAudioInterfaceAsync);
    const auto opened = open_process_loopback_client(kPid);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), "IAudioClient::Initialize(process loopback, 48000 Hz)");
    EXPECT_EQ(opened.error().chain().size(), 2u);
    EXPECT_TRUE(opened.error().chain()[1].code.has_value());
    EXPECT_EQ(sim::call_count(sim::Call::ActivateAudioInterfaceAsync), activations + 2);
  }
  {
    // The second activation's error is returned as it is.
    sim::SimProcess process = softphone();
    process.accepted_rates = {48000};
    sim::ScopedAudio audio(world(process));
    // fail_nth hits only the second activation, the one made for the fallback.
    sim::fail_nth(sim::Call::ActivateAudioInterfaceAsync, 2, 0x80070032);
    const auto opened = open_process_loopback_client(kPid);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().full(), "process loopback is not supported here (0x80070032)");
  }
  {
    // Uses the fixture's default world, which accepts the contract rate, so only the event
    // registration fails.
    sim::fail_next(sim::Call::SetEventHandle, 0x80004005);
    const auto opened = open_process_loopback_client(kPid);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().full(), "SetEventHandle: Unspecified error (0x80004005)");
  }
}

// Before start the name is empty, and after start it is the image path; the start log carries the
// pid and layout. A second start closes the first queue and stop closes the second. A repeated
// stop is harmless, and the description survives stopping.
TEST_F(ProcessLoopbackTest, TheSourceDescribesTheProcessAndRunsItsStream) {
  ProcessLoopbackSource source(kPid, {});
  EXPECT_EQ(source.describe(), (SourceDescription{"process:4242", "", kPid, SourceKind::Process}));
  source.stop();  // idle: nothing to do

  auto events = source.start();
  ASSERT_TRUE(events.has_value()) << events.error().full();
  const SourceDescription running{"process:4242", std::string(kImage), kPid, SourceKind::Process};
  EXPECT_EQ(source.describe(), running);
  const auto started = logs_.find("process loopback started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].level, core::log::Level::Info);
  EXPECT_EQ(started[0].target, "tavrel_audio::windows::loopback");
  EXPECT_EQ(started[0].text(),
            "process loopback started pid=4242 "
            "layout=SampleLayout { rate: 16000, channels: 1, format: F32 }");

  // A second start joins the first thread before it starts the next.
  auto again = source.start();
  ASSERT_TRUE(again.has_value()) << again.error().full();
  // The first receiver has ended closed, because the second start stopped its stream.
  EXPECT_EQ(testing::queue_ending(*events), "Ended closed");
  EXPECT_EQ(logs_.find("process loopback started").size(), 2u);
  source.stop();
  EXPECT_EQ(testing::queue_ending(*again), "Ended closed");
  source.stop();
  EXPECT_EQ(source.describe(), running);
  expect_com_balanced();
}

// An unsupported activation result makes start fail with that kind. The source keeps an empty name
// and can still be stopped.
TEST_F(ProcessLoopbackTest, AFailedStartLeavesTheSourceIdle) {
  sim::SimProcess process = softphone();
  process.activation_result = platform::kErrorNotSupported;
  sim::ScopedAudio audio(world(process));
  ProcessLoopbackSource source(kPid, {});
  const auto started = source.start();
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(is_process_loopback_unsupported(started.error()));
  EXPECT_EQ(source.describe(), (SourceDescription{"process:4242", "", kPid, SourceKind::Process}));
  source.stop();
  expect_com_balanced();
}

}  // namespace
}  // namespace zarn::audio
