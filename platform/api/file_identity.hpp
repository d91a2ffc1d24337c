#pragma once

// What a path names on disk: whether it is a file, and the final path of what it opens.

#include <expected>
#include <filesystem>

#include "platform/api/os_error.hpp"

namespace zarn::platform {

// Whether the path names an existing file (not a folder), links followed. An
// unreadable path counts as no file.
bool is_regular_file(const std::filesystem::path& path);

// The path of what `path` opens, with every link resolved: realpath on Linux,
// GetFinalPathNameByHandleW on Windows. Two paths of one file give equal results.
[[nodiscard]] std::expected<std::filesystem::path, OsError> final_path(
    const std::filesystem::path& path);

}  // namespace zarn::platform
