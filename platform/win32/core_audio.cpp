/*
 * Implements the portable Core Audio, event and timing calls on Windows by wrapping the WASAPI and
 * MMDevice COM interfaces in pimpl handles whose Impl structs own the COM pointers. Control runs
 * from create_device_enumerator to an AudioDevice, and from its activate_audio_client to an
 * AudioClient. That client is initialized in shared mode, given an Event with set_event_handle and
 * started, and its get_capture_client yields a CaptureClient. The CaptureClient's packets are read
 * with get_buffer and handed back with release_buffer. COM must be initialized on the calling
 * thread, for example by co_initialize_multithreaded, before the enumerator can be created. Most
 * calls turn a failing HRESULT into an HResult error and a success that yields no pointer into an
 * empty result, while friendly_name answers nothing on any failure.
 */
#include "platform/api/core_audio.hpp"
#include "platform/api/pimpl.hpp"

#include "platform/win32/core_audio_objects.hpp"
// After windows.h (pulled in above).
#include <objbase.h>
#include <propvarutil.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace zarn::platform {
namespace {

using win32::ComPtr;
using win32::take_co_string;
using win32::to_hresult;

// The byte layout the portable code reads and writes is the real one.
static_assert(sizeof(WAVEFORMATEX) == kWaveFormatExSize);
// The extensible structure is the base one followed by its extra fields; for an extensible format
// cbSize counts those extra bytes.
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == kWaveFormatExSize + kWaveFormatExtensibleExtra);
static_assert(offsetof(WAVEFORMATEX, wFormatTag) == kWaveFormatTagAt);
static_assert(offsetof(WAVEFORMATEX, nChannels) == kWaveFormatChannelsAt);
static_assert(offsetof(WAVEFORMATEX, nSamplesPerSec) == kWaveFormatRateAt);
static_assert(offsetof(WAVEFORMATEX, nAvgBytesPerSec) == kWaveFormatByteRateAt);
static_assert(offsetof(WAVEFORMATEX, nBlockAlign) == kWaveFormatBlockAlignAt);
static_assert(offsetof(WAVEFORMATEX, wBitsPerSample) == kWaveFormatBitsAt);
static_assert(offsetof(WAVEFORMATEX, cbSize) == kWaveFormatExtraSizeAt);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, Samples) == kWaveFormatValidBitsAt);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, dwChannelMask) == kWaveFormatChannelMaskAt);
static_assert(offsetof(WAVEFORMATEXTENSIBLE, SubFormat) == kWaveFormatSubFormatAt);
static_assert(WAVE_FORMAT_PCM == kWaveFormatPcm && WAVE_FORMAT_IEEE_FLOAT == kWaveFormatIeeeFloat &&
              WAVE_FORMAT_EXTENSIBLE == kWaveFormatExtensible);

// CLSID_MMDeviceEnumerator {BCDE0395-E52F-467C-8E3D-C4579291692E}, declared here so that
// nothing depends on which GUIDs the import libraries define.
constexpr CLSID kClsidMMDeviceEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
// PKEY_Device_FriendlyName {A45C254E-DF1C-4EFD-8020-67D146A850E0}, 14.
constexpr PROPERTYKEY kFriendlyNameKey = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};

// Must run straight after the failing call, before any other API call can overwrite the thread's
// last error.
[[nodiscard]] OsError last_error() {
  return OsError{::GetLastError()};
}

}  // namespace

ZARN_DEFINE_PLATFORM_HANDLE(Event);

ZARN_DEFINE_PLATFORM_HANDLE(CaptureClient);

ZARN_DEFINE_PLATFORM_HANDLE(AudioClient);

ZARN_DEFINE_PLATFORM_HANDLE(AudioDevice);

ZARN_DEFINE_PLATFORM_HANDLE(DeviceEnumerator);

// --- COM apartment ------------------------------------------------------------------------

HResult co_initialize_multithreaded() {
  // A second call on an already initialized thread succeeds with S_FALSE, and each successful call
  // must be matched by one co_uninitialize on the same thread.
  return to_hresult(::CoInitializeEx(nullptr, COINIT_MULTITHREADED));
}

void co_uninitialize() {
  ::CoUninitialize();
}

// --- Events, waits and the performance counter ---------------------------------------------

std::expected<Event, OsError> create_event(bool manual_reset, bool initially_signalled) {
  // Unnamed event with default security; on success the handle is owned by Event::Impl, whose
  // destructor closes it.
  HANDLE handle = ::CreateEventW(nullptr, manual_reset ? TRUE : FALSE,
                                 initially_signalled ? TRUE : FALSE, nullptr);
  if (handle == nullptr) return std::unexpected(last_error());
  auto impl = std::make_unique<Event::Impl>();
  impl->handle = handle;
  return Event(std::move(impl));
}

std::expected<void, OsError> set_event(const Event& event) {
  if (!::SetEvent(event.impl().handle)) return std::unexpected(last_error());
  return {};
}

// Waits until any one event is signalled, not all of them, and returns WAIT_OBJECT_0 plus the
// index of the signalled entry, WAIT_TIMEOUT, or a failure code; every pointer in the span must be
// non-null.
std::uint32_t wait_for_multiple_objects(std::span<const Event* const> events,
                                        std::uint32_t timeout_ms) {
  // WaitForMultipleObjects accepts 1 to MAXIMUM_WAIT_OBJECTS (64) handles, so any other count
  // answers kWaitFailed without calling it.
  if (events.empty() || events.size() > MAXIMUM_WAIT_OBJECTS) return kWaitFailed;
  HANDLE handles[MAXIMUM_WAIT_OBJECTS];
  for (std::size_t i = 0; i < events.size(); ++i) handles[i] = events[i]->impl().handle;
  return ::WaitForMultipleObjects(static_cast<DWORD>(events.size()), handles, FALSE, timeout_ms);
}

std::uint32_t wait_for_single_object(const Event& event, std::uint32_t timeout_ms) {
  return ::WaitForSingleObject(event.impl().handle, timeout_ms);
}

std::optional<std::int64_t> query_performance_counter() {
  LARGE_INTEGER value;
  if (!::QueryPerformanceCounter(&value)) return std::nullopt;
  return value.QuadPart;
}

std::optional<std::int64_t> query_performance_frequency() {
  LARGE_INTEGER value;
  if (!::QueryPerformanceFrequency(&value)) return std::nullopt;
  return value.QuadPart;
}

const runtime::Clock& audio_clock() {
  return runtime::SystemClock::instance();
}

// --- Capture client -----------------------------------------------------------------------

HResultOr<std::uint32_t> CaptureClient::get_next_packet_size() {
  UINT32 frames = 0;
  const HRESULT hr = impl_->client->GetNextPacketSize(&frames);
  if (FAILED(hr)) return std::unexpected(to_hresult(hr));
  return frames;
}

// Returns the packet's data pointer into the client's own buffer; it stays usable only until
// release_buffer is called with the same frame count, and another get_buffer must not come before
// that.
HResultOr<CapturePacket> CaptureClient::get_buffer() {
  BYTE* data = nullptr;
  UINT32 frames = 0;
  DWORD flags = 0;
  UINT64 device_position = 0;
  UINT64 qpc_position = 0;
  const HRESULT hr =
      impl_->client->GetBuffer(&data, &frames, &flags, &device_position, &qpc_position);
  if (FAILED(hr)) return std::unexpected(to_hresult(hr));
  CapturePacket packet;
  // The success code is kept because GetBuffer can succeed without a packet, with a code such as
  // AUDCLNT_S_BUFFER_EMPTY, which the caller needs to tell apart from S_OK.
  packet.status = to_hresult(hr);
  packet.data = data;
  packet.frames = frames;
  packet.flags = flags;
  packet.device_position = device_position;
  packet.qpc_position = qpc_position;
  return packet;
}

HResult CaptureClient::release_buffer(std::uint32_t frames) {
  return to_hresult(impl_->client->ReleaseBuffer(frames));
}

// --- Audio client -------------------------------------------------------------------------

HResultOr<WaveFormatBytes> AudioClient::get_mix_format() {
  // GetMixFormat allocates the structure with CoTaskMemAlloc, so the bytes are copied out before
  // it is freed below.
  WAVEFORMATEX* format = nullptr;
  const HRESULT hr = impl_->client->GetMixFormat(&format);
  if (FAILED(hr)) return std::unexpected(to_hresult(hr));
  if (format == nullptr) return std::unexpected(kEPointer);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(format);
  // cbSize means nothing for plain PCM: never read past the base structure then.
  const bool plain_pcm = format->wFormatTag == WAVE_FORMAT_PCM;
  // The copy has the base size plus cbSize; for example, an extensible format with cbSize 22
  // copies 18 + 22 = 40 bytes.
  WaveFormatBytes copy(bytes, bytes + kWaveFormatExSize + (plain_pcm ? 0 : format->cbSize));
  ::CoTaskMemFree(format);
  // The zeroed cbSize keeps readers of the copy from expecting extra bytes that were never copied.
  if (plain_pcm) copy[kWaveFormatExtraSizeAt] = copy[kWaveFormatExtraSizeAt + 1] = 0;
  return copy;
}

HResult AudioClient::initialize_shared(std::uint32_t stream_flags,
                                       std::int64_t buffer_duration_100ns,
                                       std::int64_t periodicity_100ns,
                                       std::span<const std::uint8_t> format) {
  // Initialize reads the head and cbSize more bytes: refuse a format without them.
  const auto structure = wave_format_structure(format);
  if (!structure) return kEInvalidArg;
  // A copy in memory that is aligned for the structure.
  std::vector<std::uint64_t> aligned((structure->size() + 7) / 8);
  std::memcpy(aligned.data(), structure->data(), structure->size());
  return to_hresult(impl_->client->Initialize(
      AUDCLNT_SHAREMODE_SHARED, stream_flags, buffer_duration_100ns, periodicity_100ns,
      reinterpret_cast<const WAVEFORMATEX*>(aligned.data()), nullptr));
}

HResultOr<std::uint32_t> AudioClient::get_buffer_size() {
  UINT32 frames = 0;
  const HRESULT hr = impl_->client->GetBufferSize(&frames);
  if (FAILED(hr)) return std::unexpected(to_hresult(hr));
  return frames;
}

HResult AudioClient::set_event_handle(const Event& event) {
  return to_hresult(impl_->client->SetEventHandle(event.impl().handle));
}

HResult AudioClient::start() {
  return to_hresult(impl_->client->Start());
}

HResult AudioClient::stop() {
  return to_hresult(impl_->client->Stop());
}

// GetService only succeeds on a client that has already been initialized, so initialize_shared
// must come first.
ComObject<CaptureClient> AudioClient::get_capture_client() {
  ComPtr<IAudioCaptureClient> client;
  const HRESULT hr = impl_->client->GetService(__uuidof(IAudioCaptureClient), client.put_void());
  if (FAILED(hr)) return std::unexpected(to_hresult(hr));
  if (!client) return std::nullopt;
  auto impl = std::make_unique<CaptureClient::Impl>();
  impl->client = std::move(client);
  return CaptureClient(std::move(impl));
}

// --- Devices ------------------------------------------------------------------------------

HResultOr<std::optional<std::u16string>> AudioDevice::get_id() const {
  wchar_t* id = nullptr;
  const HRESULT hr = impl_->device->GetId(&id);
  // The returned string is freed even on failure in case the call left one behind; on success
  // take_co_string frees it after copying.
  if (FAILED(hr)) {
    if (id != nullptr) ::CoTaskMemFree(id);
    return std::unexpected(to_hresult(hr));
  }
  return take_co_string(id);
}

// Any failure along the way, from opening the store to converting the value, yields nothing rather
// than an error code.
std::optional<std::u16string> AudioDevice::friendly_name() const {
  ComPtr<IPropertyStore> store;
  if (FAILED(impl_->device->OpenPropertyStore(STGM_READ, store.put())) || !store) {
    return std::nullopt;
  }
  PROPVARIANT value;
  ::PropVariantInit(&value);
  if (FAILED(store->GetValue(kFriendlyNameKey, &value))) {
    ::PropVariantClear(&value);
    return std::nullopt;
  }
  wchar_t* text = nullptr;
  const HRESULT hr = ::PropVariantToStringAlloc(value, &text);
  ::PropVariantClear(&value);
  if (FAILED(hr)) {
    if (text != nullptr) ::CoTaskMemFree(text);
    return std::nullopt;
  }
  return take_co_string(text);
}

ComObject<AudioClient> AudioDevice::activate_audio_client() const {
  ComPtr<IAudioClient> client;
  const HRESULT hr =
      impl_->device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.put_void());
  if (FAILED(hr)) return std::unexpected(to_hresult(hr));
  if (!client) return std::nullopt;
  auto impl = std::make_unique<AudioClient::Impl>();
  impl->client = std::move(client);
  return AudioClient(std::move(impl));
}

namespace {

// Shared by both device lookups: a failure becomes an HResult error, a success without a device
// becomes empty.
[[nodiscard]] ComObject<AudioDevice> device_result(HRESULT hr, ComPtr<IMMDevice> device) {
  if (FAILED(hr)) return std::unexpected(to_hresult(hr));
  if (!device) return std::nullopt;
  auto impl = std::make_unique<AudioDevice::Impl>();
  impl->device = std::move(device);
  return AudioDevice(std::move(impl));
}

}  // namespace

ComObject<AudioDevice> DeviceEnumerator::get_device(std::u16string_view id) const {
  // Each UTF-16 code unit is copied as one wchar_t, which is 16 bits on Windows, and the copy
  // supplies the NUL terminator that the view lacks.
  const std::wstring wide(id.begin(), id.end());  // NUL-terminated by c_str()
  ComPtr<IMMDevice> device;
  const HRESULT hr = impl_->enumerator->GetDevice(wide.c_str(), device.put());
  return device_result(hr, std::move(device));
}

ComObject<AudioDevice> DeviceEnumerator::get_default_audio_endpoint(DataFlow flow,
                                                                    DeviceRole role) const {
  ComPtr<IMMDevice> device;
  // The enums are cast straight across, so the values of DataFlow and DeviceRole must equal those
  // of EDataFlow and ERole.
  const HRESULT hr = impl_->enumerator->GetDefaultAudioEndpoint(
      static_cast<EDataFlow>(flow), static_cast<ERole>(role), device.put());
  return device_result(hr, std::move(device));
}

ComObject<DeviceEnumerator> create_device_enumerator() {
  ComPtr<IMMDeviceEnumerator> enumerator;
  // The class ID declared at the top is used here, so linking does not depend on the import
  // libraries defining it.
  const HRESULT hr = ::CoCreateInstance(kClsidMMDeviceEnumerator, nullptr, CLSCTX_ALL,
                                        __uuidof(IMMDeviceEnumerator), enumerator.put_void());
  if (FAILED(hr)) return std::unexpected(to_hresult(hr));
  if (!enumerator) return std::nullopt;
  auto impl = std::make_unique<DeviceEnumerator::Impl>();
  impl->enumerator = std::move(enumerator);
  return DeviceEnumerator(std::move(impl));
}

}  // namespace zarn::platform
