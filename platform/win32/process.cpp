#include "platform/api/process.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace zarn::platform {

std::expected<std::filesystem::path, OsError> current_exe_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::unexpected(OsError{::GetLastError()});
    // A full buffer means the path was cut short (ERROR_INSUFFICIENT_BUFFER): grow and retry.
    if (length < buffer.size() && ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return std::unexpected(OsError{ERROR_INSUFFICIENT_BUFFER});
    buffer.resize(buffer.size() * 2);
  }
}

std::uint32_t current_process_id() {
  return ::GetCurrentProcessId();
}

void prepare_stdio() {
  // Native messaging and the launcher's lines are bytes: no CR/LF translation.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void exit_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // TerminateProcess rather than ExitProcess: ExitProcess runs the C runtime's detach
  // handling (which may run atexit handlers and static destructors) after killing the
  // other threads, possibly while one of them held a lock those handlers need.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
  ::ExitProcess(static_cast<UINT>(code));
}

}  // namespace zarn::platform
