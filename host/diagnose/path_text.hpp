#pragma once

// Paths as report text and report text as paths, on both platforms.

#include <filesystem>
#include <string>
#include <string_view>

namespace zarn::host::diagnose {

// UTF-8, with whatever is not valid Unicode replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// A UTF-8 text as a native path.
std::filesystem::path path_from_text(std::string_view text);

}  // namespace zarn::host::diagnose
