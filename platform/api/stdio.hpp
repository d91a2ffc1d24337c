#pragma once

// The process's standard input and output as raw byte streams: no C runtime
// buffering and no text translation (Windows: the raw handles; Linux: fds 0 and 1).
// Nothing else in the program reads standard input or writes standard output, so a
// frame written here is never interleaved with other bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "platform/api/os_error.hpp"

namespace zarn::platform {

// ERROR_BROKEN_PIPE: the writing end of a pipe being read has been closed.
inline constexpr std::uint32_t kErrorBrokenPipe = 109;
// ERROR_NO_DATA: writing to a pipe whose reading end has been closed.
inline constexpr std::uint32_t kErrorNoData = 232;

// Reads up to `out.size()` (at least 1) bytes from standard input, waiting until at
// least one byte is there: the count, 0 at the end of input, or the error. A pipe whose
// writer has closed its end (on Windows ERROR_BROKEN_PIPE) is the end of input, never
// an error. Interrupted calls are retried here. One thread at a time.
[[nodiscard]] std::expected<std::size_t, OsError> read_stdin(std::span<char> out);

// Writes a leading part of `bytes` (not empty) to standard output, waiting until at
// least one byte is taken: the count or the error. Once `prepare_stdio` has run, a
// closed pipe is an error (kErrorNoData or kErrorBrokenPipe), never a signal.
// Interrupted calls are retried here. One thread at a time.
[[nodiscard]] std::expected<std::size_t, OsError> write_stdout(std::string_view bytes);

}  // namespace zarn::platform
