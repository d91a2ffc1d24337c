#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/log.hpp"

namespace zarn::host {

// The message and field values as written in a line: BEL, BS, FF, ESC and DEL as
// "\x07", "\x08", "\x0c", "\x1b", "\x7f", C1 controls as "\u{85}", and CR and LF as
// "\r" and "\n", so that a line carries no terminal codes and one event stays one line.
std::string escape_log_text(std::string_view text);

// One log line:
//   <time> pid=<pid> <level right-aligned in 5> <target>: <message>[ <name>=<value>]...\n
// "<unknown time>" stands in for a time that cannot be written.
std::string format_log_event(std::chrono::system_clock::time_point time, std::uint32_t pid,
                             core::log::Level level, std::string_view target,
                             std::string_view message, std::span<const core::log::Field> fields);

}  // namespace zarn::host
