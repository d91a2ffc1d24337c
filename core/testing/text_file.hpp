#pragma once

// Reading a file whole, for tests that check what the code wrote.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zarn::core::testing {

// The file's bytes as they stand; empty when it cannot be opened.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace zarn::core::testing
