/*
 * Opens a capture client in up to two tries. The first Initialize asks the engine to convert to
 * the contract PCM format. Only the refusals in refuses_autoconvert lead to a second, freshly
 * activated client in the mix format; any other failure ends the open. Loopback clients get a poll
 * interval and other clients a stream event, bundled with the id, name and client.
 */
#include "audio/capture/endpoint_client.hpp"

#include <utility>

#include "audio/capture/device.hpp"
#include "audio/capture/mix_format.hpp"
#include "core/log.hpp"

namespace zarn::audio {
namespace {

constexpr auto kTarget = "tavrel_audio::windows::stream";

// Initialize failures after which the mix format is tried instead of engine conversion.
bool refuses_autoconvert(platform::HResult hr) {
  // Any other Initialize failure is returned as an error, with no fallback.
  return hr == platform::kEInvalidArg || hr == platform::kAudclntEUnsupportedFormat ||
         hr == platform::kAudclntEInvalidStreamFlag;
}

[[nodiscard]] core::Result<platform::WaveFormatBytes> read_mix_format(
    platform::AudioClient& client) {
  auto format = client.get_mix_format();
  if (!format) return std::unexpected(platform::hresult_error(format.error(), "GetMixFormat"));
  return std::move(*format);
}

// The layout of the client's mix format.
[[nodiscard]] core::Result<SampleLayout> mix_layout(platform::AudioClient& client) {
  auto format = read_mix_format(client);
  if (!format) return std::unexpected(std::move(format.error()));
  // Both a failed read and a format that parse_mix_format rejects come back as errors; the caller
  // decides whether they are fatal.
  return parse_mix_format(*format);
}

}  // namespace

std::uint32_t mix_position_rate(std::string_view endpoint_id, const core::Error& error) {
  ZARN_WARN(kTarget, "GetMixFormat failed; assuming positions at the contract rate",
            display("endpoint", endpoint_id), display("error", error));
  return core::kPipelineSampleRate;
}

core::Result<OpenedClient> open_endpoint_client(const std::optional<std::string>& endpoint_id,
                                                platform::DataFlow flow, bool loopback) {
  auto enumerator = create_device_enumerator();
  if (!enumerator) return std::unexpected(std::move(enumerator.error()));
  auto device = get_endpoint_device(*enumerator, endpoint_id, flow);
  if (!device) return std::unexpected(std::move(device.error()));
  auto id = endpoint_id_text(*device);
  if (!id) return std::unexpected(std::move(id.error()));
  std::string name = endpoint_friendly_name(*device);

  auto client =
      platform::require_interface(device->activate_audio_client(), "activate IAudioClient");
  if (!client) return std::unexpected(std::move(client.error()));

  // Exactly one of these goes into every Initialize; the tests record 0x00020000 for loopback and
  // 0x00040000 for event callback.
  const std::uint32_t mode_flag =
      loopback ? platform::kStreamFlagsLoopback : platform::kStreamFlagsEventCallback;
  SampleLayout layout;
  std::uint32_t position_rate = 0;
  bool autoconvert = false;
  const platform::HResult converted = client->initialize_shared(
      platform::kStreamFlagsAutoConvertPcm | platform::kStreamFlagsSrcDefaultQuality | mode_flag,
      kCaptureBufferDuration100ns, 0, contract_pcm_format());
  // With conversion the data arrive in the contract layout, 16 kHz mono I16, whatever rate the
  // device runs at.
  if (converted.succeeded()) {
    layout = SampleLayout{core::kPipelineSampleRate, 1, SampleFormat::I16};
    autoconvert = true;
    auto mix = mix_layout(*client);
    // The position rate still follows the device's mix format, e.g. 48000 for a 48 kHz mix. An
    // unreadable or unparsable mix logs a warning and gives the contract rate instead of failing
    // the open.
    position_rate = mix ? mix->rate : mix_position_rate(*id, mix.error());
  } else if (refuses_autoconvert(converted)) {
    ZARN_INFO(kTarget, "engine refused AUTOCONVERTPCM; using the mix format",
              display("endpoint", *id), display("error", platform::hresult_error(converted)));
    auto fresh = platform::require_interface(device->activate_audio_client(),
                                             "re-activate IAudioClient for the mix format");
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    *client = std::move(*fresh);  // releases the refused client
    auto format = read_mix_format(*client);
    if (!format) return std::unexpected(std::move(format.error()));
    // Parsing comes before the second Initialize, so a mix format the pipeline cannot read fails
    // without another Initialize call.
    auto parsed = parse_mix_format(*format);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // There are no conversion flags here, so the layout and position rate both come from the
    // parsed mix format.
    const platform::HResult native =
        client->initialize_shared(mode_flag, kCaptureBufferDuration100ns, 0, *format);
    if (native.failed()) {
      return std::unexpected(
          platform::hresult_error(native, "IAudioClient::Initialize(mix format)"));
    }
    layout = *parsed;
    position_rate = parsed->rate;
  } else {
    return std::unexpected(
        platform::hresult_error(converted, "IAudioClient::Initialize(AUTOCONVERTPCM)"));
  }

  std::optional<platform::Event> stream_event;
  std::optional<std::chrono::nanoseconds> poll_interval;
  if (loopback) {
    poll_interval = kLoopbackPollInterval;
  } else {
    auto event = platform::create_event(false, false);
    if (!event) return std::unexpected(platform::to_error(event.error()));
    const platform::HResult registered = client->set_event_handle(*event);
    if (registered.failed()) {
      return std::unexpected(platform::hresult_error(registered, "SetEventHandle"));
    }
    stream_event = std::move(*event);
  }

  // Exactly one of stream_event and poll_interval is set, chosen by loopback.
  return OpenedClient{std::move(stream_event), std::move(*id), std::move(name), layout,
                      position_rate,           autoconvert,    poll_interval,   std::move(*client)};
}

}  // namespace zarn::audio
