#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "platform/api/os_error.hpp"

namespace zarn::platform {

// The full path of the running executable.
std::expected<std::filesystem::path, OsError> current_exe_path();

std::uint32_t current_process_id();

// Puts standard input and output into raw binary mode (Windows) and makes a write to
// a closed pipe an error instead of a signal (Linux). Called once at start.
void prepare_stdio();

// Ends the process at once with the code: C stdio is flushed, no destructors of
// statics run and no thread is joined.
[[noreturn]] void exit_process(int code);

}  // namespace zarn::platform
