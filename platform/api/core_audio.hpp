#pragma once

// Core Audio at the level of single calls: the COM apartment, the device enumerator and
// devices, the audio client and its capture client, kernel events with their waits, and
// the performance counter. Each call returns the platform's raw result (an HRESULT, a
// Win32 error code, a wait result, UTF-16 text); error texts, the COM set-up rule and
// format choices live above this seam.
//
// Threading: COM objects (enumerator, device, clients) are used on the thread that
// created them, after that thread has initialised COM, and released there. Events are
// kernel objects and may be signalled and waited on from any thread.
//
// The simulated platform runs these calls on a scripted audio world in virtual time
// (platform/sim/core_audio.hpp).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio_frame.hpp"
#include "platform/api/hresult.hpp"
#include "platform/api/os_error.hpp"
#include "platform/api/wave_format.hpp"
#include "runtime/clock.hpp"

namespace zarn::platform {

// --- Constants of the platform ---------------------------------------------------------

inline constexpr HResult kAudclntENotInitialized{0x8889'0001};
inline constexpr HResult kAudclntEAlreadyInitialized{0x8889'0002};
inline constexpr HResult kAudclntEWrongEndpointType{0x8889'0003};
inline constexpr HResult kAudclntEDeviceInvalidated{0x8889'0004};
inline constexpr HResult kAudclntENotStopped{0x8889'0005};
inline constexpr HResult kAudclntEInvalidSize{0x8889'0006};
inline constexpr HResult kAudclntEOutOfOrder{0x8889'0007};
inline constexpr HResult kAudclntEUnsupportedFormat{0x8889'0008};
inline constexpr HResult kAudclntEEventHandleNotExpected{0x8889'0014};
inline constexpr HResult kAudclntEEventHandleNotSet{0x8889'0015};
inline constexpr HResult kAudclntEInvalidStreamFlag{0x8889'0021};
// GetBuffer succeeded but no packet was ready (frames 0).
inline constexpr HResult kAudclntSBufferEmpty{0x0889'0001};

// Stream flags of IAudioClient::Initialize.
inline constexpr std::uint32_t kStreamFlagsLoopback = 0x0002'0000;
inline constexpr std::uint32_t kStreamFlagsEventCallback = 0x0004'0000;
inline constexpr std::uint32_t kStreamFlagsSrcDefaultQuality = 0x0800'0000;
inline constexpr std::uint32_t kStreamFlagsAutoConvertPcm = 0x8000'0000;

// Packet flags of IAudioCaptureClient::GetBuffer.
inline constexpr std::uint32_t kBufferFlagsDataDiscontinuity = 0x1;
inline constexpr std::uint32_t kBufferFlagsSilent = 0x2;
inline constexpr std::uint32_t kBufferFlagsTimestampError = 0x4;

using core::kHundredNanosecondsPerSecond;

// Results of WaitForSingleObject / WaitForMultipleObjects.
inline constexpr std::uint32_t kWaitObject0 = 0;
inline constexpr std::uint32_t kWaitAbandoned0 = 0x80;     // WAIT_ABANDONED_0
inline constexpr std::uint32_t kWaitTimeout = 258;         // WAIT_TIMEOUT: the wait ran out
inline constexpr std::uint32_t kWaitFailed = 0xFFFF'FFFF;  // WAIT_FAILED
// The timeout of a wait without one.
inline constexpr std::uint32_t kInfinite = 0xFFFF'FFFF;

enum class DataFlow : std::uint8_t { Render = 0, Capture = 1 };  // EDataFlow
enum class DeviceRole : std::uint8_t { Console = 0, Multimedia = 1, Communications = 2 };  // ERole

// Formats (WaveFormatBytes, the format tags and the layout) are in
// platform/api/wave_format.hpp.

// --- COM apartment ----------------------------------------------------------------------

// CoInitializeEx(nullptr, COINIT_MULTITHREADED) on the calling thread: S_OK, S_FALSE
// (already initialised the same way), RPC_E_CHANGED_MODE (the thread is in another
// apartment), or another failure.
[[nodiscard]] HResult co_initialize_multithreaded();
// CoUninitialize on the calling thread.
void co_uninitialize();

// --- Events, waits and the performance counter -----------------------------------------

// A kernel event (CreateEventW, unnamed, default security); closed when released.
class Event {
 public:
  struct Impl;
  explicit Event(std::unique_ptr<Impl> impl);
  Event(Event&&) noexcept;
  Event& operator=(Event&&) noexcept;
  ~Event();
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

[[nodiscard]] std::expected<Event, OsError> create_event(bool manual_reset,
                                                         bool initially_signalled);
// SetEvent.
[[nodiscard]] std::expected<void, OsError> set_event(const Event& event);
// WaitForMultipleObjects over `events` in their order, returning when any one is
// signalled (kWaitObject0 + its index; the first wins when several are), after
// `timeout_ms` (kWaitTimeout; kInfinite waits for ever), or kWaitFailed.
std::uint32_t wait_for_multiple_objects(std::span<const Event* const> events,
                                        std::uint32_t timeout_ms);
// WaitForSingleObject; a timeout of 0 only tests the event.
std::uint32_t wait_for_single_object(const Event& event, std::uint32_t timeout_ms);

// QueryPerformanceCounter / QueryPerformanceFrequency; none when the call fails.
std::optional<std::int64_t> query_performance_counter();
std::optional<std::int64_t> query_performance_frequency();

// The steady clock that the waits and the performance counter above run on: the system's
// steady clock on Windows, the simulated world's virtual clock in the simulation. Code
// that measures time between waits (idle timeouts, capture times) reads this clock.
const runtime::Clock& audio_clock();

// --- Audio client and capture client ----------------------------------------------------

// One packet handed out by IAudioCaptureClient::GetBuffer. `data` stays valid until
// ReleaseBuffer; it is null when the engine gave no buffer (a silent packet may have none).
struct CapturePacket {
  HResult status = kSOk;  // S_OK, or kAudclntSBufferEmpty with 0 frames
  const std::uint8_t* data = nullptr;
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;            // kBufferFlags*
  std::uint64_t device_position = 0;  // in the device's position units
  std::uint64_t qpc_position = 0;     // performance-counter time, 100-ns units
};

// IAudioCaptureClient; released when destroyed.
class CaptureClient {
 public:
  struct Impl;
  explicit CaptureClient(std::unique_ptr<Impl> impl);
  CaptureClient(CaptureClient&&) noexcept;
  CaptureClient& operator=(CaptureClient&&) noexcept;
  ~CaptureClient();
  Impl& impl() const { return *impl_; }

  // GetNextPacketSize: the frames of the next packet, 0 when none is ready.
  [[nodiscard]] HResultOr<std::uint32_t> get_next_packet_size();
  // GetBuffer with every out-parameter.
  [[nodiscard]] HResultOr<CapturePacket> get_buffer();
  // ReleaseBuffer.
  [[nodiscard]] HResult release_buffer(std::uint32_t frames);

 private:
  std::unique_ptr<Impl> impl_;
};

// IAudioClient; released when destroyed.
class AudioClient {
 public:
  struct Impl;
  explicit AudioClient(std::unique_ptr<Impl> impl);
  AudioClient(AudioClient&&) noexcept;
  AudioClient& operator=(AudioClient&&) noexcept;
  ~AudioClient();
  Impl& impl() const { return *impl_; }

  // GetMixFormat; the platform's structure is copied and freed.
  [[nodiscard]] HResultOr<WaveFormatBytes> get_mix_format();
  // Initialize in shared mode with no session GUID.
  [[nodiscard]] HResult initialize_shared(std::uint32_t stream_flags,
                                          std::int64_t buffer_duration_100ns,
                                          std::int64_t periodicity_100ns,
                                          std::span<const std::uint8_t> format);
  // GetBufferSize, in frames.
  [[nodiscard]] HResultOr<std::uint32_t> get_buffer_size();
  // SetEventHandle. The event must stay open as long as the client.
  [[nodiscard]] HResult set_event_handle(const Event& event);
  [[nodiscard]] HResult start();
  [[nodiscard]] HResult stop();
  // GetService for IAudioCaptureClient.
  [[nodiscard]] ComObject<CaptureClient> get_capture_client();

 private:
  std::unique_ptr<Impl> impl_;
};

// --- Devices ----------------------------------------------------------------------------

// IMMDevice; released when destroyed.
class AudioDevice {
 public:
  struct Impl;
  explicit AudioDevice(std::unique_ptr<Impl> impl);
  AudioDevice(AudioDevice&&) noexcept;
  AudioDevice& operator=(AudioDevice&&) noexcept;
  ~AudioDevice();
  Impl& impl() const { return *impl_; }

  // IMMDevice::GetId: the id as the platform wrote it (none for a null string).
  [[nodiscard]] HResultOr<std::optional<std::u16string>> get_id() const;
  // The friendly-name property (OpenPropertyStore for reading, GetValue of
  // PKEY_Device_FriendlyName, PropVariantToStringAlloc); none when any step fails.
  std::optional<std::u16string> friendly_name() const;
  // IMMDevice::Activate for IAudioClient in all class contexts, without parameters.
  [[nodiscard]] ComObject<AudioClient> activate_audio_client() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// IMMDeviceEnumerator; released when destroyed.
class DeviceEnumerator {
 public:
  struct Impl;
  explicit DeviceEnumerator(std::unique_ptr<Impl> impl);
  DeviceEnumerator(DeviceEnumerator&&) noexcept;
  DeviceEnumerator& operator=(DeviceEnumerator&&) noexcept;
  ~DeviceEnumerator();
  Impl& impl() const { return *impl_; }

  // IMMDeviceEnumerator::GetDevice with the id as a NUL-terminated wide string.
  [[nodiscard]] ComObject<AudioDevice> get_device(std::u16string_view id) const;
  // IMMDeviceEnumerator::GetDefaultAudioEndpoint.
  [[nodiscard]] ComObject<AudioDevice> get_default_audio_endpoint(DataFlow flow,
                                                                  DeviceRole role) const;

 private:
  std::unique_ptr<Impl> impl_;
};

// CoCreateInstance of the multimedia device enumerator in all class contexts.
[[nodiscard]] ComObject<DeviceEnumerator> create_device_enumerator();

}  // namespace zarn::platform
