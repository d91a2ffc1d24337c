/*
 * Turns one log event into a single text line: a UTC time stamp, the process id, a five-character
 * level, the target, the escaped message and name=value fields, and a final newline.
 * append_escaped does the escaping for escape_log_text and for the message and every field value,
 * so control bytes and line breaks never reach the file raw.
 */
#include "logging/log_format.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utc_time.hpp"

namespace zarn::host {
namespace {

// Each text is five characters, with INFO and WARN padded on the left, so the target starts in the
// same column on every line.
std::string_view level_text(core::log::Level level) {
  switch (level) {
    case core::log::Level::Trace:
      return "TRACE";
    case core::log::Level::Debug:
      return "DEBUG";
    case core::log::Level::Info:
      return " INFO";
    case core::log::Level::Warn:
      return " WARN";
    case core::log::Level::Error:
      return "ERROR";
  }
  return "ERROR";
}

void append_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case 0x07:
        out += "\\x07";
        continue;
      case 0x08:
        out += "\\x08";
        continue;
      case 0x0c:
        out += "\\x0c";
        continue;
      case 0x1b:
        out += "\\x1b";
        continue;
      case 0x7f:
        out += "\\x7f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      default:
        break;
    }
    if (const auto c1 = core::c1_control_at(text, i)) {
      out += fmt::format("\\u{{{:x}}}", *c1);
      ++i;
      continue;
    }
    out += static_cast<char>(byte);
  }
}

// The event's UTC time with six fractional digits, or "<unknown time>" when the year
// does not fit in four digits.
std::string log_time_text(std::chrono::system_clock::time_point time) {
  std::string text = core::utc_log_time_text(time);
  constexpr std::size_t kLength = std::string_view("2024-05-01T09:03:07.004512Z").size();
  if (text.size() != kLength || text.front() == '-') return "<unknown time>";
  return text;
}

}  // namespace

std::string escape_log_text(std::string_view text) {
  std::string out;
  // Escaping never shrinks the text, so its size is a lower bound.
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

std::string format_log_event(std::chrono::system_clock::time_point time, std::uint32_t pid,
                             core::log::Level level, std::string_view target,
                             std::string_view message, std::span<const core::log::Field> fields) {
  std::string line;
  // The 48 covers the fixed part: 27 for the time, " pid=" with up to 10 digits, the level and the
  // separators. Each field adds its name, its value, a space and '='.
  std::size_t estimate = 48 + target.size() + message.size();
  for (const auto& field : fields) estimate += field.name.size() + field.value.size() + 2;
  line.reserve(estimate);

  line += log_time_text(time);
  line += " pid=";
  line += fmt::format("{}", pid);
  line += ' ';
  line += level_text(level);
  line += ' ';
  line += target;
  line += ": ";
  append_escaped(line, message);
  // With an empty message the first field follows ": " directly, giving "t: a=1" without a double
  // space.
  bool first = message.empty();
  for (const auto& field : fields) {
    if (!first) line += ' ';
    first = false;
    line += field.name;
    line += '=';
    append_escaped(line, field.value);
  }
  line += '\n';
  return line;
}

}  // namespace zarn::host
