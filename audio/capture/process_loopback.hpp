#pragma once

// Per-process loopback: the audio that one process (and its children) plays, without the
// rest of its endpoint's mix. The operating-system gate, the asynchronous activation, the
// stream with its one 48 kHz fallback, the "unsupported" failure, the probe, and the source.

#include <chrono>
#include <cstdint>
#include <optional>

#include "audio/capture/opened_client.hpp"
#include "audio/capture/sources.hpp"
#include "audio/capture/stream.hpp"
#include "core/error.hpp"
#include "platform/api/core_audio.hpp"
#include "platform/api/hresult.hpp"

namespace zarn::audio {

// The first build with process loopback.
inline constexpr std::uint32_t kProcessLoopbackMinBuild = 20348;
// The activation completes on a system thread with no deadline of its own, so every
// wait is bounded: opening a stream waits 5 s, at most twice per open.
inline constexpr std::chrono::seconds kActivationWaitOpen{5};
// The probe only feeds the diagnostics report, so it waits less.
inline constexpr std::chrono::seconds kActivationWaitProbe{2};

// The build number, none when the platform cannot tell.
std::optional<std::uint32_t> windows_build_number();
// Whether the build has process loopback (at least kProcessLoopbackMinBuild).
bool process_loopback_os_supported();
// Whether a loopback client for this very process can be activated within 2 s. Never
// fails; leaves the thread's COM state as it found it.
bool probe_process_loopback();

// Whether an HRESULT says the platform has no process loopback.
bool is_unsupported_hresult(platform::HResult hr);
// "process loopback is not supported here (0x80070032)", of kind
// ErrorKind::ProcessLoopbackUnsupported with the HRESULT as its code.
[[nodiscard]] core::Error process_loopback_unsupported(platform::HResult hr);
// Whether the error or any of its causes is a process_loopback_unsupported (by kind).
bool is_process_loopback_unsupported(const core::Error& error);

// Activates an audio client for `pid`'s loopback, waiting at most `wait` for completion.
// COM must be joined on the calling thread.
[[nodiscard]] core::Result<platform::AudioClient> activate_process_loopback(
    std::uint32_t pid, std::chrono::seconds wait);
// Activates and initialises the stream (16 kHz float mono, else 48 kHz) with its stream
// event. Runs on the capture thread.
[[nodiscard]] core::Result<OpenedClient> open_process_loopback_client(std::uint32_t pid);

class ProcessLoopbackSource final : public CaptureSource {
 public:
  ProcessLoopbackSource(std::uint32_t pid, CaptureOptions options);
  ~ProcessLoopbackSource() override;
  [[nodiscard]] core::Result<AudioEventQueue::Receiver> start() override;
  void stop() override;
  // Endpoint id "process:<pid>", the image path as name once started, the pid, Process.
  SourceDescription describe() const override;

 private:
  std::optional<CaptureInfo> info_;
  CaptureOptions options_;
  std::optional<CaptureStream> stream_;
  std::uint32_t pid_;
};

}  // namespace zarn::audio
