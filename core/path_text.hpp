#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zarn::core {

// A path as UTF-8 text for messages and names: the native text with every part that is
// not valid Unicode (invalid UTF-8, an unpaired surrogate) replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// A UTF-8 text as a native path.
std::filesystem::path path_from_text(std::string_view text);

}  // namespace zarn::core
