/*
 * Captures the audio one process plays, through asynchronous loopback activation, and wraps it as
 * a capture source. activate_process_loopback starts the activation and waits a bounded time on a
 * completion event it shares with the handler. It then pulls an IAudioClient out of the result,
 * and platform refusals become a distinct ProcessLoopbackUnsupported error.
 * open_process_loopback_client initialises that client as float mono at the pipeline rate,
 * activates a second client at 48 kHz if the first refuses, and registers a stream event.
 * ProcessLoopbackSource gives that opener to a capture thread and keeps the started stream's info
 * for describe.
 */
#include "audio/capture/process_loopback.hpp"

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "audio/capture/com_scope.hpp"
#include "audio/capture/endpoint_client.hpp"
#include "audio/capture/inventory.hpp"
#include "audio/duration_text.hpp"
#include "core/log.hpp"
#include "platform/api/process.hpp"
#include "platform/api/process_loopback.hpp"

namespace zarn::audio {
namespace {

constexpr auto kProcessTarget = "tavrel_audio::windows::loopback::process";
constexpr auto kLoopbackTarget = "tavrel_audio::windows::loopback";

// The rate the engine is asked for first, and the one it is asked for when it refuses.
constexpr std::uint32_t kFallbackRate = 48000;

// Loopback, with a stream event.
constexpr std::uint32_t kProcessLoopbackStreamFlags =
    platform::kStreamFlagsLoopback | platform::kStreamFlagsEventCallback;

// 32-bit float mono at `rate`, a WAVEFORMATEX without extension.
platform::WaveFormatBytes float_mono_format(std::uint32_t rate) {
  // Always one channel of 32-bit float, which is why the opener reports SampleLayout{rate, 1, F32}
  // without reading any format back.
  return platform::wave_format(platform::kWaveFormatIeeeFloat, 1, rate, 32);
}

// The error of a failed activation step: its own kind when the platform has no process
// loopback, else the HRESULT under `context`.
[[nodiscard]] core::Error activation_error(platform::HResult hr, std::string context) {
  // Unsupported codes become their own error, so callers can test for them by kind. Any other code
  // keeps the step's name, as in "process loopback activation result: ...".
  if (is_unsupported_hresult(hr)) return process_loopback_unsupported(hr);
  return platform::hresult_error(hr, std::move(context));
}

// Converts to whole milliseconds for the wait call. Zero or negative waits become 0, and anything
// reaching kInfinite is clamped one below it, so a bounded wait never becomes an endless one.
std::uint32_t wait_milliseconds(std::chrono::seconds wait) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  if (ms <= 0) return 0;
  if (ms >= platform::kInfinite) return platform::kInfinite - 1;
  return static_cast<std::uint32_t>(ms);
}

// Waits for the activation's completion; an error for a timeout or a failed wait.
[[nodiscard]] core::Result<void> wait_for_completion(const platform::Event& completion,
                                                     std::chrono::seconds wait) {
  const std::uint32_t waited =
      platform::wait_for_single_object(completion, wait_milliseconds(wait));
  // Any value other than success or timeout is reported as its raw decimal number.
  if (waited == platform::kWaitObject0) return {};
  if (waited == platform::kWaitTimeout) {
    return core::fail("process loopback activation did not complete within " +
                      duration_debug_text(wait));
  }
  return core::fail(fmt::format("waiting for activation failed: {}", waited));
}

// The activated client, from a completed operation.
[[nodiscard]] core::Result<platform::AudioClient> activated_client(
    const platform::ActivateOperation& operation) {
  // Three separate failures are checked in order: the result call itself, a failed HRESULT inside
  // the result (which may be an unsupported code), and a success with no interface. Only after
  // these is IAudioClient queried.
  auto result = operation.get_activate_result();
  if (!result) return std::unexpected(platform::hresult_error(result.error(), "GetActivateResult"));
  if (result->activate_result.failed()) {
    return std::unexpected(
        activation_error(result->activate_result, "process loopback activation result"));
  }
  if (!result->activated) return core::fail("activation returned no interface");
  return platform::require_interface(result->activated->query_audio_client(),
                                     "activated interface is not IAudioClient");
}

[[nodiscard]] platform::HResult initialize_stream(platform::AudioClient& client,
                                                  std::uint32_t rate) {
  // Shared mode with the loopback and event-callback flags, the fixed capture buffer duration, and
  // a periodicity of 0.
  return client.initialize_shared(kProcessLoopbackStreamFlags, kCaptureBufferDuration100ns, 0,
                                  float_mono_format(rate));
}

std::string initialize_context(std::uint32_t rate) {
  return fmt::format("IAudioClient::Initialize(process loopback, {} Hz)", rate);
}

}  // namespace

std::optional<std::uint32_t> windows_build_number() {
  return platform::rtl_get_version_build_number();
}

bool process_loopback_os_supported() {
  const auto build = windows_build_number();
  // An unknown build counts as unsupported. Build 20347 gives false and build 20348 gives true.
  return build && *build >= kProcessLoopbackMinBuild;
}

bool probe_process_loopback() {
  // If COM cannot be joined, the probe reports false instead of failing.
  auto apartment = ComScope::enter();
  if (!apartment) return false;
  // The client (if any) is released here, before the apartment is left.
  return activate_process_loopback(platform::current_process_id(), kActivationWaitProbe)
      .has_value();
}

// Only these four codes count as unsupported. Every other failure keeps its ordinary HRESULT
// error.
bool is_unsupported_hresult(platform::HResult hr) {
  return hr == platform::kENotImpl || hr == platform::kENoInterface ||
         hr == platform::kClassNotRegistered || hr == platform::kErrorNotSupported;
}

core::Error process_loopback_unsupported(platform::HResult hr) {
  // The HRESULT is kept as the error's code, so callers can match on kind and code without parsing
  // the message.
  return core::Error("process loopback is not supported here (" + platform::hresult_hex(hr) + ")",
                     core::ErrorKind::ProcessLoopbackUnsupported,
                     static_cast<std::int64_t>(hr.code));
}

bool is_process_loopback_unsupported(const core::Error& error) {
  // Matched by kind, not by text, so a plain error whose message holds one of the codes does not
  // count.
  return error.has_kind(core::ErrorKind::ProcessLoopbackUnsupported);
}

core::Result<platform::AudioClient> activate_process_loopback(std::uint32_t pid,
                                                              std::chrono::seconds wait) {
  // Created before the activation, because the activation call takes it.
  auto event = platform::create_event(true, false);
  if (!event) return std::unexpected(platform::to_error(event.error()));
  // Shared with the completion handler, which may signal it after this call has given up.
  auto completion = std::make_shared<const platform::Event>(std::move(*event));

  auto started = platform::activate_process_loopback_async(pid, completion);
  // Unsupported codes from the call are turned into their own error here, before require_interface
  // would wrap them in the call's context.
  if (!started && is_unsupported_hresult(started.error())) {
    return std::unexpected(process_loopback_unsupported(started.error()));
  }
  auto operation = platform::require_interface(std::move(started),
                                               "ActivateAudioInterfaceAsync(process loopback)");
  if (!operation) return std::unexpected(std::move(operation.error()));

  // The operation is queried only after the wait succeeds. On timeout, this function's reference
  // to the event is dropped while the handler's share keeps it alive.
  auto completed = wait_for_completion(*completion, wait);
  if (!completed) return std::unexpected(std::move(completed.error()));
  return activated_client(*operation);
}

core::Result<OpenedClient> open_process_loopback_client(std::uint32_t pid) {
  // Any error from the first activation, including an unsupported one, is returned unchanged.
  auto first = activate_process_loopback(pid, kActivationWaitOpen);
  if (!first) return std::unexpected(std::move(first.error()));

  std::uint32_t rate = core::kPipelineSampleRate;
  std::optional<platform::AudioClient> second;
  const platform::HResult contract = initialize_stream(*first, rate);
  // A refusal of the pipeline rate is logged at info, not returned. A new client is activated and
  // initialised at 48 kHz rather than reusing the refused one, and only a 48 kHz failure ends the
  // open, with a context that names that rate.
  if (contract.failed()) {
    ZARN_INFO(kProcessTarget, "process loopback refused the contract rate; converting from 48 kHz",
              display("pid", pid),
              display("error", platform::hresult_error(contract, initialize_context(rate))));
    auto fresh = activate_process_loopback(pid, kActivationWaitOpen);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    second.emplace(std::move(*fresh));
    rate = kFallbackRate;
    const platform::HResult fallback = initialize_stream(*second, rate);
    if (fallback.failed()) {
      return std::unexpected(platform::hresult_error(fallback, initialize_context(rate)));
    }
  }
  // The refused first client stays alive until the open has finished.
  platform::AudioClient& client = second ? *second : *first;

  // Registered on whichever client was kept, after its Initialize succeeded. The event moves into
  // the OpenedClient, so stream_event is set and poll_interval is left empty.
  auto event = platform::create_event(false, false);
  if (!event) return std::unexpected(platform::to_error(event.error()));
  const platform::HResult registered = client.set_event_handle(*event);
  if (registered.failed()) {
    return std::unexpected(platform::hresult_error(registered, "SetEventHandle"));
  }

  // The endpoint id is "process:<pid>", and the name is the image path or empty when it cannot be
  // read. position_rate is the accepted rate, and autoconvert is false.
  return OpenedClient{std::move(*event),
                      fmt::format("process:{}", pid),
                      process_image_path(pid).value_or(std::string()),
                      SampleLayout{rate, 1, SampleFormat::F32},
                      rate,
                      false,
                      std::nullopt,
                      std::move(client)};
}

// --- ProcessLoopbackSource --------------------------------------------------------------

ProcessLoopbackSource::ProcessLoopbackSource(std::uint32_t pid, CaptureOptions options)
    : options_(options), pid_(pid) {}

// Destruction goes through stop, the same path as an explicit stop.
ProcessLoopbackSource::~ProcessLoopbackSource() {
  stop();
}

core::Result<AudioEventQueue::Receiver> ProcessLoopbackSource::start() {
  // Any earlier stream is stopped first, so a second start ends the first stream's queue before it
  // opens a new one.
  stop_stream_source(stream_);
  // The opener captures only the pid by value and runs on the new thread, so activation and
  // initialisation happen there.
  auto started = spawn_capture_thread("zarn-process-loopback", options_, kCaptureReportTimeout,
                                      [pid = pid_] { return open_process_loopback_client(pid); });
  if (!started) return std::unexpected(std::move(started.error()));
  ZARN_INFO(kLoopbackTarget, "process loopback started", display("pid", pid_),
            display("layout", debug_text(started->info.layout)));
  // A failed start returns above, before info_ is touched.
  return keep_started_stream(std::move(*started), info_, stream_);
}

void ProcessLoopbackSource::stop() {
  stop_stream_source(stream_);
}

SourceDescription ProcessLoopbackSource::describe() const {
  // The name stays empty until a start succeeds and is kept after stop, because info_ is never
  // cleared here.
  return SourceDescription{fmt::format("process:{}", pid_), info_ ? info_->name : std::string(),
                           pid_, SourceKind::Process};
}

}  // namespace zarn::audio
