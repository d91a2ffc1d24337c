#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "platform/api/os_error.hpp"

namespace zarn::platform {

// The full path of the running executable.
[[nodiscard]] std::expected<std::filesystem::path, OsError> current_exe_path();

std::uint32_t current_process_id();

// Puts standard input and output into raw binary mode (Windows) and makes a write to
// a closed pipe an error instead of a signal (Linux). On Linux it also holds a closed
// descriptor 0, 1 or 2 on /dev/null, so that no file opened later takes its number:
// standard input then ends at once, a write to standard output fails as on a closed
// descriptor, standard error is discarded. Called once, first thing in the process,
// before anything opens a file.
void prepare_stdio();

// The one end of the process: flushes the buffered standard streams (C stdio and the
// std ones) and ends the process at once with the code. No destructor of a static, no
// atexit handler and nothing else of the C runtime's exit runs, so threads still running
// cannot meet torn-down globals; no thread is joined. Callers release the log first.
// Any thread may call it; it waits for no lock but those of stdout and stderr.
[[noreturn]] void exit_process(int code);

}  // namespace zarn::platform
