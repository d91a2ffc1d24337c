#pragma once

// Per-process loopback activation, the operating system's build number and process image
// paths, at the level of single calls (see platform/api/core_audio.hpp for the rules of this
// seam).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/api/core_audio.hpp"
#include "platform/api/hresult.hpp"

namespace zarn::platform {

// The virtual device path of process-loopback activation.
inline constexpr std::u16string_view kProcessLoopbackDevicePath = u"VAD\\Process_Loopback";

// HRESULTs that say the platform has no process loopback.
inline constexpr HResult kClassNotRegistered{0x8004'0154};  // REGDB_E_CLASSNOTREG
inline constexpr HResult kErrorNotSupported{0x8007'0032};   // HRESULT_FROM_WIN32(50)

// The interface that an activation hands out (an IUnknown); released when destroyed.
class ActivatedInterface {
 public:
  struct Impl;
  explicit ActivatedInterface(std::unique_ptr<Impl> impl);
  ActivatedInterface(ActivatedInterface&&) noexcept;
  ActivatedInterface& operator=(ActivatedInterface&&) noexcept;
  ~ActivatedInterface();
  Impl& impl() const { return *impl_; }

  // QueryInterface for IAudioClient.
  [[nodiscard]] ComObject<AudioClient> query_audio_client() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// What IActivateAudioInterfaceAsyncOperation::GetActivateResult hands back when the call
// itself succeeds.
struct ActivateResult {
  HResult activate_result = kSOk;                 // the activation's own outcome
  std::optional<ActivatedInterface> activated{};  // none for a null interface
};

// IActivateAudioInterfaceAsyncOperation; released when destroyed.
class ActivateOperation {
 public:
  struct Impl;
  explicit ActivateOperation(std::unique_ptr<Impl> impl);
  ActivateOperation(ActivateOperation&&) noexcept;
  ActivateOperation& operator=(ActivateOperation&&) noexcept;
  ~ActivateOperation();
  Impl& impl() const { return *impl_; }

  // GetActivateResult. Meaningful once the completion has been signalled.
  [[nodiscard]] HResultOr<ActivateResult> get_activate_result() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// ActivateAudioInterfaceAsync with kProcessLoopbackDevicePath, IAudioClient's interface id
// and the 12-byte activation parameters {type 1 (process loopback), `pid`, mode 0 (include
// the process tree)} in a VT_BLOB property value. The completion handler is an agile COM
// object that only signals `completion` (a failure to signal is ignored) and holds its own
// reference to it, so a completion that arrives after the caller gave up signals a live
// event.
[[nodiscard]] ComObject<ActivateOperation> activate_process_loopback_async(
    std::uint32_t pid, std::shared_ptr<const Event> completion);

// RtlGetVersion with an OSVERSIONINFOW of size 276: the build number, none when the call
// fails.
std::optional<std::uint32_t> rtl_get_version_build_number();

// OpenProcess with PROCESS_QUERY_LIMITED_INFORMATION (not inheritable), then
// QueryFullProcessImageNameW in the Win32 path form into 1024 wide characters, then
// CloseHandle (its failure ignored). None when opening or the query fails. The characters
// are handed out as they came (not necessarily valid UTF-16).
std::optional<std::u16string> query_full_process_image_name(std::uint32_t pid);

}  // namespace zarn::platform
