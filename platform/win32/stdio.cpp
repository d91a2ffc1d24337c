// Standard input and output on Windows: ReadFile and WriteFile on the raw standard
// handles, bypassing the C runtime's buffered streams.
#include "platform/api/stdio.hpp"

#include <windows.h>

#include <algorithm>

namespace zarn::platform {
namespace {

// ReadFile and WriteFile take a 32-bit length; larger buffers go in slices.
constexpr std::size_t kMaxSlice = 1u << 30;

[[nodiscard]] std::expected<HANDLE, OsError> standard_handle(DWORD which) {
  HANDLE handle = ::GetStdHandle(which);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(OsError{::GetLastError()});
  // A process started without the handle (no console, nothing redirected).
  if (handle == nullptr) return std::unexpected(OsError{ERROR_INVALID_HANDLE});
  return handle;
}

}  // namespace

std::expected<std::size_t, OsError> read_stdin(std::span<char> out) {
  auto handle = standard_handle(STD_INPUT_HANDLE);
  if (!handle) return std::unexpected(handle.error());
  DWORD got = 0;
  if (!::ReadFile(*handle, out.data(), static_cast<DWORD>(std::min(out.size(), kMaxSlice)), &got,
                  nullptr)) {
    const DWORD error = ::GetLastError();
    // The writer (the browser) closed its end of the pipe: that is the end of input.
    if (error == ERROR_BROKEN_PIPE) return 0;
    // A message-mode pipe reports a message longer than the buffer this way; the
    // buffer is full and the rest comes with the next read.
    if (error == ERROR_MORE_DATA) return got;
    return std::unexpected(OsError{error});
  }
  return got;
}

std::expected<std::size_t, OsError> write_stdout(std::string_view bytes) {
  auto handle = standard_handle(STD_OUTPUT_HANDLE);
  if (!handle) return std::unexpected(handle.error());
  DWORD put = 0;
  if (!::WriteFile(*handle, bytes.data(), static_cast<DWORD>(std::min(bytes.size(), kMaxSlice)),
                   &put, nullptr)) {
    return std::unexpected(OsError{::GetLastError()});
  }
  return put;
}

}  // namespace zarn::platform
