#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zarn::core {

// A text handed over by the operating system (an argument, an environment value):
// not necessarily valid Unicode. The platform layer fills all three views.
struct OsString {
  std::optional<std::string> utf8;  // the text, when it is valid Unicode
  std::string lossy;                // UTF-8 with invalid sequences replaced by U+FFFD
  std::filesystem::path path;       // the native text unchanged, as a path

  bool empty() const { return lossy.empty(); }
};

}  // namespace zarn::core
