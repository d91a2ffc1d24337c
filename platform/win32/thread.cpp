#include "platform/api/thread.hpp"

#include <windows.h>

#include <string>

#include "platform/win32/wide.hpp"

namespace zarn::platform {
namespace {

// SetThreadDescription exists from Windows 10 1607 on and is missing from some mingw
// headers, so it is looked up at run time.
using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE thread, PCWSTR description);

SetThreadDescriptionFn lookup_set_thread_description() {
  HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return nullptr;
  FARPROC proc = ::GetProcAddress(kernel32, "SetThreadDescription");
  return reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void*>(proc));
}

}  // namespace

void set_current_thread_name(std::string_view name) {
  static const SetThreadDescriptionFn set_description = lookup_set_thread_description();
  if (set_description == nullptr) return;
  const std::wstring wide = win32::to_wide(name);
  set_description(::GetCurrentThread(), wide.c_str());
}

}  // namespace zarn::platform
