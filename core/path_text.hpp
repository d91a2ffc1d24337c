#pragma once

#include <filesystem>
#include <string>

namespace zarn::core {

// A path as UTF-8 text for messages and names: the native text with every part that is
// not valid Unicode (invalid UTF-8, an unpaired surrogate) replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace zarn::core
