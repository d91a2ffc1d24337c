#include "platform/api/process_loopback.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/api/pimpl.hpp"
#include "platform/win32/agile_object.hpp"
#include "platform/win32/core_audio_objects.hpp"

namespace zarn::platform {
namespace {

using win32::AgileObject;
using win32::ComPtr;
using win32::to_hresult;

// AUDIOCLIENT_ACTIVATION_PARAMS with its process-loopback member, as documented (missing from
// the mingw-w64 headers).
struct ProcessLoopbackActivationParams {
  std::uint32_t activation_type;  // AUDIOCLIENT_ACTIVATION_TYPE
  std::uint32_t target_process_id;
  std::uint32_t loopback_mode;  // PROCESS_LOOPBACK_MODE
};
static_assert(sizeof(ProcessLoopbackActivationParams) == 12);

constexpr std::uint32_t kActivationTypeProcessLoopback = 1;
constexpr std::uint32_t kLoopbackModeIncludeTargetProcessTree = 0;
static_assert(VT_BLOB == 65);

// ActivateAudioInterfaceAsync is looked up at run time in mmdevapi.dll, so that the program
// still starts on a system without it.
using ActivateAudioInterfaceAsyncFn = HRESULT(WINAPI*)(LPCWSTR device_path, REFIID iid,
                                                       PROPVARIANT* activation_params,
                                                       IActivateAudioInterfaceCompletionHandler*,
                                                       IActivateAudioInterfaceAsyncOperation**);

ActivateAudioInterfaceAsyncFn lookup_activate_audio_interface_async() {
  // Only from the system directory; the module stays loaded for the process's lifetime.
  HMODULE mmdevapi = ::LoadLibraryExW(L"mmdevapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (mmdevapi == nullptr) return nullptr;
  FARPROC proc = ::GetProcAddress(mmdevapi, "ActivateAudioInterfaceAsync");
  return reinterpret_cast<ActivateAudioInterfaceAsyncFn>(reinterpret_cast<void*>(proc));
}

// Signals the completion event when the activation has finished, whatever its outcome; the
// event stays open as long as this object holds it.
class CompletionHandler final : public AgileObject<IActivateAudioInterfaceCompletionHandler> {
 public:
  explicit CompletionHandler(std::shared_ptr<const Event> completion)
      : completion_(std::move(completion)) {}

  HRESULT STDMETHODCALLTYPE ActivateCompleted(IActivateAudioInterfaceAsyncOperation*) override {
    if (completion_) ::SetEvent(completion_->impl().handle);  // a failure is ignored
    return S_OK;
  }

 private:
  const std::shared_ptr<const Event> completion_;
};

// RtlGetVersion's structure: its size is what the call checks.
static_assert(sizeof(OSVERSIONINFOW) == 276);
using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW* version);

RtlGetVersionFn lookup_rtl_get_version() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return nullptr;
  FARPROC proc = ::GetProcAddress(ntdll, "RtlGetVersion");
  return reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(proc));
}

// The least access that lets a process's image path be read.
constexpr DWORD kProcessQueryLimitedInformation = 0x1000;
static_assert(PROCESS_QUERY_LIMITED_INFORMATION == kProcessQueryLimitedInformation);
// The image path's buffer in wide characters, well past MAX_PATH (260); a longer path
// fails the query and the process goes without an image path.
constexpr DWORD kImagePathCapacity = 1024;

}  // namespace

ZARN_DEFINE_PLATFORM_HANDLE(ActivatedInterface);

ZARN_DEFINE_PLATFORM_HANDLE(ActivateOperation);

ComObject<AudioClient> ActivatedInterface::query_audio_client() const {
  ComPtr<IAudioClient> client;
  const HRESULT hr = impl_->object->QueryInterface(__uuidof(IAudioClient), client.put_void());
  if (FAILED(hr)) return std::unexpected(to_hresult(hr));
  if (!client) return std::nullopt;
  auto impl = std::make_unique<AudioClient::Impl>();
  impl->client = std::move(client);
  return AudioClient(std::move(impl));
}

HResultOr<ActivateResult> ActivateOperation::get_activate_result() const {
  HRESULT activate_hr = S_OK;
  ComPtr<IUnknown> object;
  const HRESULT hr = impl_->operation->GetActivateResult(&activate_hr, object.put());
  if (FAILED(hr)) return std::unexpected(to_hresult(hr));
  ActivateResult result;
  result.activate_result = to_hresult(activate_hr);
  if (object) {
    auto impl = std::make_unique<ActivatedInterface::Impl>();
    impl->object = std::move(object);
    result.activated.emplace(std::move(impl));
  }
  return result;
}

ComObject<ActivateOperation> activate_process_loopback_async(
    std::uint32_t pid, std::shared_ptr<const Event> completion) {
  static const ActivateAudioInterfaceAsyncFn activate = lookup_activate_audio_interface_async();
  if (activate == nullptr) return std::unexpected(kENotImpl);

  ProcessLoopbackActivationParams params{kActivationTypeProcessLoopback, pid,
                                         kLoopbackModeIncludeTargetProcessTree};
  PROPVARIANT value;
  ::PropVariantInit(&value);
  value.vt = VT_BLOB;
  value.blob.cbSize = sizeof(params);
  value.blob.pBlobData = reinterpret_cast<BYTE*>(&params);  // borrowed: never cleared

  const ComPtr<IActivateAudioInterfaceCompletionHandler> handler(
      new CompletionHandler(std::move(completion)));
  ComPtr<IActivateAudioInterfaceAsyncOperation> operation;
  const std::wstring path(kProcessLoopbackDevicePath.begin(), kProcessLoopbackDevicePath.end());
  const HRESULT hr =
      activate(path.c_str(), __uuidof(IAudioClient), &value, handler.get(), operation.put());
  if (FAILED(hr)) return std::unexpected(to_hresult(hr));
  if (!operation) return std::nullopt;
  auto impl = std::make_unique<ActivateOperation::Impl>();
  impl->operation = std::move(operation);
  return ActivateOperation(std::move(impl));
}

std::optional<std::uint32_t> rtl_get_version_build_number() {
  static const RtlGetVersionFn rtl_get_version = lookup_rtl_get_version();
  if (rtl_get_version == nullptr) return std::nullopt;
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  if (rtl_get_version(&version) < 0) return std::nullopt;  // a failure NTSTATUS
  return version.dwBuildNumber;
}

std::optional<std::u16string> query_full_process_image_name(std::uint32_t pid) {
  HANDLE process = ::OpenProcess(kProcessQueryLimitedInformation, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  wchar_t buffer[kImagePathCapacity];
  DWORD size = kImagePathCapacity;
  const BOOL queried = ::QueryFullProcessImageNameW(process, 0, buffer, &size);
  ::CloseHandle(process);
  if (!queried || size > kImagePathCapacity) return std::nullopt;
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), size);
}

}  // namespace zarn::platform
