#pragma once

#include <cstdio>
#include <string_view>

#include "core/error.hpp"

namespace zarn::core {

// Writes every byte to the stream and flushes it; a short write or a failed flush
// (a closed pipe) is an error.
[[nodiscard]] core::Result<void> write_all(std::FILE* out, std::string_view text);

// Writes the text and a newline to standard error, ignoring failures.
void write_line_to_stderr(std::string_view text);

}  // namespace zarn::core
