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
  // Native messaging and the launcher's lines are bytes: no CR/LF translation. A missing
  // standard handle needs nothing more: the frames go through GetStdHandle, which keeps
  // answering NULL for it whatever files are opened later.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void exit_process(int code) {
  // Only the standard streams carry buffered output; flushing every stream would also
  // take the lock of stdin, which a thread blocked in a read may hold.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // TerminateProcess, not ExitProcess: ExitProcess kills the other threads wherever
  // they stand (perhaps holding the heap's, the C runtime's or a pthread lock) and then
  // runs DLL detach and the executable's TLS callbacks (winpthreads and libstdc++
  // thread-local destructors), which may need those locks or the state of the killed
  // threads. TerminateProcess of the own process runs no code of the process at all.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
  ::ExitProcess(static_cast<UINT>(code));  // only if the call above failed
}

}  // namespace zarn::platform
