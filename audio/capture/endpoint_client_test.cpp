/*
 * Exercises open_endpoint_client on a simulated machine with a 48 kHz float stereo microphone and
 * speakers. It covers the converted path, loopback polling, opening by id, the mix-format fallback
 * for each refusal, the contract-rate fallback for positions, and the failure context of each
 * call. Recorded Initialize calls and captured log lines are checked alongside each result.
 */
#include "audio/capture/endpoint_client.hpp"

#include <gtest/gtest.h>

#include "audio/capture/com_scope.hpp"
#include "audio/capture/mix_format.hpp"
#include "audio/capture/testing/sim_capture.hpp"
#include "core/testing/log_capture.hpp"
#include "platform/sim/core_audio.hpp"
#include "platform/sim/machine.hpp"

namespace zarn::audio {
namespace {

namespace sim = platform::sim;
using core::testing::LogCapture;
using platform::DataFlow;
using namespace std::chrono_literals;

class EndpointClientTest : public ::testing::Test {
 protected:
  // The default machine has one microphone and one speaker endpoint, both with a 48 kHz float
  // stereo mix.
  explicit EndpointClientTest(
      sim::SimAudio audio = {{testing::microphone({}, testing::float48k_stereo()),
                              testing::speakers({}, testing::float48k_stereo())}})
      : audio_(std::move(audio)) {}

  core::Result<OpenedClient> open_mic(std::optional<std::string> id = std::nullopt) {
    return open_endpoint_client(id, DataFlow::Capture, false);
  }

  // Members are built in declaration order: the machine and audio exist before COM is entered, and
  // the log capture comes last.
  sim::ScopedMachine machine_{sim::Machine{}};
  sim::ScopedAudio audio_;
  // This is dereferenced without a check; entering is expected to succeed on a fresh simulated
  // machine.
  ComScope apartment_ = *ComScope::enter();
  LogCapture logs_;
};

TEST_F(EndpointClientTest, MicrophoneGetsSixteenKilohertzPcmWithAStreamEvent) {
  const auto opened = open_mic();
  ASSERT_TRUE(opened.has_value()) << opened.error().full();
  // The ids and names come from the simulated endpoints.
  EXPECT_EQ(opened->endpoint_id, "{0.0.1.00000000}.{mic-1}");
  EXPECT_EQ(opened->name, "Headset Microphone");
  EXPECT_EQ(opened->layout, (SampleLayout{16000, 1, SampleFormat::I16}));
  EXPECT_TRUE(opened->autoconvert);
  // The data are converted to 16 kHz, but positions use the 48 kHz mix rate.
  EXPECT_EQ(opened->position_rate, 48000u);  // the mix format's rate
  EXPECT_TRUE(opened->stream_event.has_value());
  EXPECT_FALSE(opened->poll_interval.has_value());

  const auto initializes = sim::recorded_initializes();
  ASSERT_EQ(initializes.size(), 1u);
  // These are autoconvert, default-quality resampling and event callback; the fallback test shows
  // that event callback alone is 0x00040000.
  EXPECT_EQ(initializes[0].stream_flags, 0x88040000u);
  EXPECT_EQ(initializes[0].buffer_duration, 2'000'000);
  EXPECT_EQ(initializes[0].periodicity, 0);
  EXPECT_EQ(initializes[0].format, contract_pcm_format());
}

TEST_F(EndpointClientTest, LoopbackIsPolledEveryTenMillisecondsWithoutAnEvent) {
  const auto opened = open_endpoint_client(std::nullopt, DataFlow::Render, true);
  ASSERT_TRUE(opened.has_value()) << opened.error().full();
  EXPECT_EQ(opened->endpoint_id, "{0.0.0.00000000}.{speakers-1}");
  EXPECT_FALSE(opened->stream_event.has_value());
  // There is no event, only the 10 ms interval from kLoopbackPollInterval.
  EXPECT_EQ(opened->poll_interval, std::optional<std::chrono::nanoseconds>(10ms));
  // These are the same conversion flags, with the loopback bit instead of event callback.
  EXPECT_EQ(sim::recorded_initializes().at(0).stream_flags, 0x88020000u);
}

TEST_F(EndpointClientTest, ARequestedEndpointIsOpenedByItsId) {
  const auto opened = open_endpoint_client("{0.0.0.00000000}.{speakers-1}", DataFlow::Render, true);
  ASSERT_TRUE(opened.has_value()) << opened.error().full();
  EXPECT_EQ(opened->name, "Speakers");

  // The id is forwarded as given, and an unknown one surfaces in the GetDevice context.
  const auto missing = open_mic("{gone}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().full(),
            "IMMDeviceEnumerator::GetDevice({gone}): Element not found. (0x80070490)");
}

TEST_F(EndpointClientTest, RefusedConversionFallsBackToTheMixFormat) {
  // Each of the three refusals must lead to the same fallback.
  for (const platform::HResult refusal :
       {platform::kAudclntEUnsupportedFormat, platform::kEInvalidArg,
        platform::kAudclntEInvalidStreamFlag}) {
    SCOPED_TRACE(platform::hresult_hex(refusal));
    sim::clear_recorded_initializes();
    // fail_next fails only the first Initialize; the second, in the mix format, succeeds.
    sim::fail_next(sim::Call::AudioClientInitialize, refusal.code);
    const auto activations = sim::call_count(sim::Call::ActivateAudioClient);
    const auto opened = open_mic();
    ASSERT_TRUE(opened.has_value()) << opened.error().full();
    // The layout now comes from the mix format itself: 48 kHz, two channels, float.
    EXPECT_EQ(opened->layout, (SampleLayout{48000, 2, SampleFormat::F32}));
    EXPECT_FALSE(opened->autoconvert);
    EXPECT_EQ(opened->position_rate, 48000u);
    EXPECT_TRUE(opened->stream_event.has_value());
    // There are two activations: the refused client and its replacement.
    EXPECT_EQ(sim::call_count(sim::Call::ActivateAudioClient), activations + 2);

    const auto initializes = sim::recorded_initializes();
    ASSERT_EQ(initializes.size(), 2u);
    // The fallback drops the conversion flags and keeps only event callback.
    EXPECT_EQ(initializes[1].stream_flags, 0x00040000u);
    EXPECT_EQ(initializes[1].buffer_duration, 2'000'000);
    EXPECT_EQ(initializes[1].format, testing::float48k_stereo());
  }
  const auto infos = logs_.find("engine refused AUTOCONVERTPCM; using the mix format");
  // There is one info line per refusal; the first, checked below, logs the unsupported-format code
  // 0x88890008 as a bare hex error.
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[0].level, core::log::Level::Info);
  EXPECT_EQ(infos[0].target, "tavrel_audio::windows::stream");
  EXPECT_EQ(infos[0].text(),
            "engine refused AUTOCONVERTPCM; using the mix format "
            "endpoint={0.0.1.00000000}.{mic-1} error=0x88890008");
}

TEST_F(EndpointClientTest, AnEngineWithoutConversionOpensInTheMixFormat) {
  sim::SimEndpoint mic = testing::microphone({}, testing::float48k_stereo());
  // An endpoint whose engine refuses conversion reaches the fallback without any injected fault.
  mic.autoconvert = false;
  sim::ScopedAudio audio(sim::SimAudio{{mic}});
  const auto opened = open_mic();
  ASSERT_TRUE(opened.has_value()) << opened.error().full();
  EXPECT_EQ(opened->layout, (SampleLayout{48000, 2, SampleFormat::F32}));
  EXPECT_FALSE(opened->autoconvert);
}

TEST_F(EndpointClientTest, UnreadableMixFormatAssumesTheContractRate) {
  // A failed GetMixFormat after a converted Initialize is only a warning; the open still succeeds.
  sim::fail_next(sim::Call::GetMixFormat, 0x80004005);
  const auto opened = open_mic();
  ASSERT_TRUE(opened.has_value()) << opened.error().full();
  EXPECT_TRUE(opened->autoconvert);
  EXPECT_EQ(opened->position_rate, 16000u);
  const auto warnings = logs_.find("GetMixFormat failed; assuming positions at the contract rate");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, core::log::Level::Warn);
  EXPECT_EQ(warnings[0].text(),
            "GetMixFormat failed; assuming positions at the contract rate "
            "endpoint={0.0.1.00000000}.{mic-1} error=GetMixFormat: Unspecified error (0x80004005)");
}

TEST_F(EndpointClientTest, UnparsableMixFormatAlsoAssumesTheContractRate) {
  // An 8-bit PCM mix is readable, but parse_mix_format rejects it.
  sim::ScopedAudio audio(sim::SimAudio{
      {testing::microphone({}, platform::wave_format(platform::kWaveFormatPcm, 1, 8000, 8))}});
  const auto opened = open_mic();
  ASSERT_TRUE(opened.has_value()) << opened.error().full();
  // The position rate falls to 16000 because the mix cannot be parsed.
  EXPECT_EQ(opened->position_rate, 16000u);
  // Field 1 is the error field; field 0 is the endpoint.
  EXPECT_EQ(logs_.find("GetMixFormat failed; assuming positions at the contract rate")
                .at(0)
                .fields.at(1)
                .second,
            "unsupported sample container: float=false bits=8");

  // Without the engine's conversion the same format cannot be captured at all.
  sim::clear_recorded_initializes();
  // Forcing the fallback turns the same unparsable format into the error of the open.
  sim::fail_next(sim::Call::AudioClientInitialize, platform::kAudclntEUnsupportedFormat.code);
  const auto refused = open_mic();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().full(), "unsupported sample container: float=false bits=8");
  // The parse fails before a second Initialize is issued.
  EXPECT_EQ(sim::recorded_initializes().size(), 1u);  // the refused one only
}

TEST_F(EndpointClientTest, EachFailureCarriesTheContextOfItsCall) {
  // Each case is one injected failure scenario: faults apply to the next call of each kind, and
  // later_faults to the nth call.
  struct Case {
    std::string_view what;
    std::vector<std::pair<sim::Call, std::uint32_t>> faults;
    std::string_view error;
    std::vector<std::tuple<sim::Call, std::uint32_t, std::uint32_t>> later_faults = {};
  };
  // The cases follow the order of calls in open_endpoint_client. A code of 0 means a success with
  // no interface, whose error is the context alone. The re-activation cases fail the second
  // ActivateAudioClient after a refused Initialize. The event case uses an OS error number rather
  // than an HRESULT.
  const Case cases[] = {
      {"enumerator",
       {{sim::Call::CreateDeviceEnumerator, 0x80040154}},
       "create IMMDeviceEnumerator: Class not registered (0x80040154)"},
      {"default endpoint",
       {{sim::Call::GetDefaultAudioEndpoint, 0x80070490}},
       "GetDefaultAudioEndpoint(eCommunications): Element not found. (0x80070490)"},
      {"device id",
       {{sim::Call::DeviceGetId, 0x8007000E}},
       "IMMDevice::GetId: Not enough memory resources are available to complete this "
       "operation. (0x8007000E)"},
      {"activation",
       {{sim::Call::ActivateAudioClient, 0x88890004}},
       "activate IAudioClient: 0x88890004"},
      // A success that hands out no interface is the context alone.
      {"activation without interface",
       {{sim::Call::ActivateAudioClient, 0}},
       "activate IAudioClient"},
      {"other Initialize failure",
       {{sim::Call::AudioClientInitialize, 0x88890004}},
       "IAudioClient::Initialize(AUTOCONVERTPCM): 0x88890004"},
      {"re-activation",
       {{sim::Call::AudioClientInitialize, 0x88890008}},
       "re-activate IAudioClient for the mix format: Unspecified error (0x80004005)",
       {{sim::Call::ActivateAudioClient, 2, 0x80004005}}},
      {"re-activation without interface",
       {{sim::Call::AudioClientInitialize, 0x88890008}},
       "re-activate IAudioClient for the mix format",
       {{sim::Call::ActivateAudioClient, 2, 0}}},
      {"mix format unreadable in the fallback",
       {{sim::Call::AudioClientInitialize, 0x88890008}, {sim::Call::GetMixFormat, 0x80004005}},
       "GetMixFormat: Unspecified error (0x80004005)"},
      {"mix format refused",
       {{sim::Call::AudioClientInitialize, 0x88890008},
        {sim::Call::AudioClientInitialize, 0x88890008}},
       "IAudioClient::Initialize(mix format): 0x88890008"},
      {"event",
       {{sim::Call::CreateEvent, 8}},
       "Not enough memory resources are available to process this command. (os error 8)"},
      {"event handle",
       {{sim::Call::SetEventHandle, 0x80070006}},
       "SetEventHandle: The handle is invalid. (0x80070006)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case injects its faults into a new machine of its own.
    sim::ScopedMachine machine(sim::Machine{});
    for (const auto& [call, code] : c.faults) sim::fail_next(call, code);
    for (const auto& [call, nth, code] : c.later_faults) sim::fail_nth(call, nth, code);
    const auto opened = open_mic();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().full(), c.error);
  }
}

TEST_F(EndpointClientTest, TheActivationWithoutInterfaceHasNoCause) {
  sim::fail_next(sim::Call::ActivateAudioClient, 0);
  const auto opened = open_mic();
  ASSERT_FALSE(opened.has_value());
  // A missing interface gives an error with no cause beneath the context.
  EXPECT_EQ(opened.error().chain().size(), 1u);
}

TEST(EndpointClientEmptyMachine, NoEndpointMeansNoDefault) {
  sim::ScopedMachine machine(sim::Machine{});
  // With no endpoints at all, the default lookup fails rather than returning nothing.
  sim::ScopedAudio audio(sim::SimAudio{});
  auto apartment = ComScope::enter();
  const auto opened = open_endpoint_client(std::nullopt, DataFlow::Capture, false);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().full(),
            "GetDefaultAudioEndpoint(eCommunications): Element not found. (0x80070490)");
}

}  // namespace
}  // namespace zarn::audio
