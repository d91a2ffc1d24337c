/*
 * Exercises the simulated process-loopback activation on a three-process world. It covers
 * immediate and pending completion, per-process outcomes, the audio client's accepted formats and
 * packet delivery, injected failures, call counts and the COM requirement. It also checks the
 * reported OS build and process image paths. The fixture initialises COM on the test thread and
 * installs a fresh machine and audio world for each test.
 */
#include "platform/api/process_loopback.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/text.hpp"
#include "platform/sim/core_audio.hpp"
#include "platform/sim/machine.hpp"

namespace zarn::platform::sim {
namespace {

using namespace std::chrono_literals;

// A process loopback client needs both flags; the format test shows that dropping either gives
// E_INVALIDARG.
constexpr std::uint32_t kLoopbackFlags = kStreamFlagsLoopback | kStreamFlagsEventCallback;

// pid 100 completes at once and has an image path and one 160-frame packet at 10 ms; 200 stays
// pending until completed by hand; 300 completes with kErrorNotSupported; no process has pid 999.
SimAudio world() {
  SimAudio audio;
  audio.processes = {
      SimProcess{.pid = 100,
                 .image_path = "C:\\Apps\\Call.exe",
                 .packets = {SimPacket{.at = 10ms, .frames = 160}}},
      SimProcess{.pid = 200, .activation_completes = false},
      SimProcess{.pid = 300, .activation_result = kErrorNotSupported},
  };
  return audio;
}

std::shared_ptr<Event> make_event() {
  return std::make_shared<Event>(std::move(*create_event(true, false)));
}

class SimProcessLoopbackTest : public ::testing::Test {
 protected:
  // COM is initialised on the test thread only, which is why the extra thread in
  // ActivationCallsFailOnDemandAndNeedCom sees CO_E_NOTINITIALIZED.
  SimProcessLoopbackTest() { EXPECT_TRUE(co_initialize_multithreaded().succeeded()); }
  ~SimProcessLoopbackTest() override { co_uninitialize(); }

  // An activated process loopback's audio client.
  AudioClient client_of(std::uint32_t pid) {
    // Each `**` unwraps the call's success and then its object, so this works only for a pid whose
    // activation succeeds at once, such as 100.
    const auto operation = std::move(**activate_process_loopback_async(pid, make_event()));
    auto result = std::move(*operation.get_activate_result());
    return std::move(**result.activated->query_audio_client());
  }

  // Declared before audio_, so the machine is installed first and is torn down last.
  ScopedMachine machine_{Machine{}};
  ScopedAudio audio_{world()};
};

TEST_F(SimProcessLoopbackTest, ActivationsCompleteWithTheProcesssOutcome) {
  struct Case {
    std::uint32_t pid;
    HResult activate_result;
    bool activated;
  };
  for (const Case& c : {Case{100, kSOk, true}, Case{300, kErrorNotSupported, false},
                        Case{999, kEInvalidArg, false}}) {
    SCOPED_TRACE(testing::Message() << "pid " << c.pid);
    const auto completion = make_event();
    const auto operation = activate_process_loopback_async(c.pid, completion);
    ASSERT_TRUE(operation.has_value() && operation->has_value());
    // A timeout of 0 only polls: the event must already be signalled, even for the failing and the
    // unknown pid.
    EXPECT_EQ(wait_for_single_object(*completion, 0), kWaitObject0);
    const auto result = (*operation)->get_activate_result();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->activate_result, c.activate_result);
    EXPECT_EQ(result->activated.has_value(), c.activated);
  }
}

TEST_F(SimProcessLoopbackTest, APendingActivationCompletesOnlyWhenTold) {
  const auto completion = make_event();
  const auto operation = std::move(**activate_process_loopback_async(200, completion));
  // pid 200 has activation_completes false, so nothing is signalled and the result is refused with
  // E_ILLEGAL_METHOD_CALL.
  EXPECT_EQ(wait_for_single_object(*completion, 0), kWaitTimeout);
  EXPECT_EQ(operation.get_activate_result().error(), HResult{0x8000'000E});  // too early

  complete_pending_activations();
  EXPECT_EQ(wait_for_single_object(*completion, 0), kWaitObject0);
  EXPECT_EQ(operation.get_activate_result()->activate_result, kSOk);
}

TEST_F(SimProcessLoopbackTest, ALateCompletionSignalsAnEventTheCallerGaveUp) {
  std::weak_ptr<Event> watched;
  {
    auto completion = make_event();
    watched = completion;
    ASSERT_TRUE(activate_process_loopback_async(200, std::move(completion)).has_value());
  }
  // After the caller's pointer leaves scope, the pending record is the event's only owner;
  // completing releases it.
  EXPECT_FALSE(watched.expired());  // the pending completion holds it
  complete_pending_activations();
  EXPECT_TRUE(watched.expired());
  complete_pending_activations();  // nothing pending any more
}

TEST_F(SimProcessLoopbackTest, TheClientTakesFloatMonoAtTheProcesssRates) {
  const auto float_mono = [](std::uint32_t rate) {
    return wave_format(kWaveFormatIeeeFloat, 1, rate, 32);
  };
  struct Case {
    const char* name;
    std::uint32_t flags;
    WaveFormatBytes format;
    HResult expected;
  };
  const Case cases[] = {
      {"16 kHz", kLoopbackFlags, float_mono(16000), kSOk},
      {"48 kHz with conversion", kLoopbackFlags | kStreamFlagsAutoConvertPcm, float_mono(48000),
       kSOk},
      {"extensible", kLoopbackFlags, extensible_format(1, 16000, 32, 32, kSubFormatIeeeFloat),
       kSOk},
      {"44.1 kHz", kLoopbackFlags, float_mono(44100), kAudclntEUnsupportedFormat},
      {"stereo", kLoopbackFlags, wave_format(kWaveFormatIeeeFloat, 2, 16000, 32),
       kAudclntEUnsupportedFormat},
      {"PCM", kLoopbackFlags, wave_format(kWaveFormatPcm, 1, 16000, 16),
       kAudclntEUnsupportedFormat},
      {"extensible PCM", kLoopbackFlags, extensible_format(1, 16000, 32, 32, kSubFormatPcm),
       kAudclntEUnsupportedFormat},
      {"no loopback flag", kStreamFlagsEventCallback, float_mono(16000), kEInvalidArg},
      {"no event flag", kStreamFlagsLoopback, float_mono(16000), kEInvalidArg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared on each pass so that exactly one record, from this pass's initialize_shared, is
    // checked.
    clear_recorded_initializes();
    AudioClient client = client_of(100);
    // The process client offers no mix format. Only float mono at 16 kHz, plain or extensible, or
    // at 48 kHz with PCM auto-conversion, is accepted.
    EXPECT_EQ(client.get_mix_format().error(), kENotImpl);
    EXPECT_EQ(client.initialize_shared(c.flags, 2'000'000, 0, c.format), c.expected);
    const auto records = recorded_initializes();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].endpoint_id, "process:100");
    EXPECT_EQ(records[0].result, c.expected);
  }
}

TEST_F(SimProcessLoopbackTest, TheClientPlaysTheProcesssPackets) {
  AudioClient client = client_of(100);
  const auto event = make_event();
  ASSERT_EQ(client.initialize_shared(kLoopbackFlags, 2'000'000, 0,
                                     wave_format(kWaveFormatIeeeFloat, 1, 16000, 32)),
            kSOk);
  ASSERT_EQ(client.set_event_handle(*event), kSOk);
  auto capture = std::move(**client.get_capture_client());
  const runtime::Instant start = audio_.clock().now();
  ASSERT_EQ(client.start(), kSOk);
  EXPECT_EQ(wait_for_single_object(*event, kInfinite), kWaitObject0);
  // The simulated clock advances exactly to the first packet's 10 ms offset before the event
  // fires.
  EXPECT_EQ(audio_.clock().now(), start + 10ms);
  const auto packet = capture.get_buffer();
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(packet->frames, 160u);
  EXPECT_EQ(capture.release_buffer(160), kSOk);
}

TEST_F(SimProcessLoopbackTest, ActivationCallsFailOnDemandAndNeedCom) {
  fail_next(Call::ActivateAudioInterfaceAsync, kClassNotRegistered.code);
  EXPECT_EQ(activate_process_loopback_async(100, make_event()).error(), kClassNotRegistered);
  // A zero code injects success: the call returns no operation and never signals the completion.
  fail_next(Call::ActivateAudioInterfaceAsync, 0);
  const auto completion = make_event();
  const auto none = activate_process_loopback_async(100, completion);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(wait_for_single_object(*completion, 0), kWaitTimeout);

  const auto operation = std::move(**activate_process_loopback_async(100, make_event()));
  fail_next(Call::GetActivateResult, kEFail.code);
  EXPECT_EQ(operation.get_activate_result().error(), kEFail);
  fail_next(Call::GetActivateResult, 0);
  // An injected success yields a result without an interface; the next, uninjected call returns
  // the real one.
  EXPECT_FALSE(operation.get_activate_result()->activated.has_value());
  const auto activated = std::move(*operation.get_activate_result()->activated);
  fail_next(Call::QueryAudioClient, kENoInterface.code);
  EXPECT_EQ(activated.query_audio_client().error(), kENoInterface);
  // Injected calls are counted too: three activation calls and three result reads were made above.
  EXPECT_EQ(call_count(Call::ActivateAudioInterfaceAsync), 3u);
  EXPECT_EQ(call_count(Call::GetActivateResult), 3u);
  EXPECT_EQ(call_count(Call::QueryAudioClient), 1u);

  // A new thread has no COM apartment, so every call fails with CO_E_NOTINITIALIZED, even on
  // objects made on the test thread.
  std::thread([&] {
    EXPECT_EQ(activate_process_loopback_async(100, make_event()).error(), kCoENotInitialized);
    EXPECT_EQ(operation.get_activate_result().error(), kCoENotInitialized);
    EXPECT_EQ(activated.query_audio_client().error(), kCoENotInitialized);
  }).join();
}

TEST(SimOsBuild, ComesFromTheMachineOrDefaults) {
  struct Case {
    std::optional<std::uint32_t> machine_build;
    bool fail;
    std::optional<std::uint32_t> expected;
  };
  // The machine's own build is reported, 22631 when it names none, and nothing when the call is
  // failed by injection.
  for (const Case& c : {Case{19045, false, 19045}, Case{std::nullopt, false, 22631},
                        Case{19045, true, std::nullopt}}) {
    Machine simulated;
    simulated.os_build = c.machine_build;
    ScopedMachine machine(std::move(simulated));
    if (c.fail) fail_next(Call::RtlGetVersion, kEFail.code);
    EXPECT_EQ(rtl_get_version_build_number(), c.expected);
    EXPECT_EQ(call_count(Call::RtlGetVersion), 1u);
  }
}

TEST_F(SimProcessLoopbackTest, ImagePathsOfKnownProcessesOnly) {
  struct Case {
    std::uint32_t pid;
    bool fail;
    std::optional<std::u16string> expected;
  };
  // pid 100 gives its path as UTF-16 unless injection fails the call; 200 has no image path and
  // 999 is unknown, so both give nullopt.
  for (const Case& c : {Case{100, false, u"C:\\Apps\\Call.exe"}, Case{100, true, std::nullopt},
                        Case{200, false, std::nullopt}, Case{999, false, std::nullopt}}) {
    SCOPED_TRACE(testing::Message() << "pid " << c.pid);
    if (c.fail) fail_next(Call::QueryFullProcessImageName, 5);
    EXPECT_EQ(query_full_process_image_name(c.pid), c.expected);
  }
}

}  // namespace
}  // namespace zarn::platform::sim
