/*
 * Holds the process-wide sink pointer and builds log fields. enabled and emit load the sink with
 * acquire ordering, pairing with the exchange in install, and drop the event when no sink is set.
 * debug_quoted escapes outside text byte by byte and asks the text helpers to recognise multi-byte
 * controls and separators.
 */
#include "core/log.hpp"

#include <atomic>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/text.hpp"

namespace zarn::core::log {
namespace {

// Installed once and never removed: the sink lives until the process ends.
std::atomic<Sink*> g_sink{nullptr};

void append_unicode_escape(std::string& out, unsigned code_point) {
  out += fmt::format("\\u{{{:x}}}", code_point);
}

}  // namespace

Field display(std::string_view name, const core::Error& error) {
  return Field{name, error.full()};
}

Field debug(std::string_view name, std::string_view text) {
  return Field{name, debug_quoted(text)};
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7f) {
      append_unicode_escape(out, byte);
    } else if (const auto c1 = core::c1_control_at(text, i)) {
      append_unicode_escape(out, *c1);
      ++i;
    } else if (const auto separator = core::line_separator_at(text, i)) {
      append_unicode_escape(out, static_cast<unsigned>(*separator));
      i += 2;
    } else {
      out += static_cast<char>(byte);
    }
  }
  out += '"';
  return out;
}

bool install(Sink* sink) {
  Sink* expected = nullptr;
  // Only a null pointer is replaced, so the first install wins and every later call returns false
  // without changing the sink.
  return g_sink.compare_exchange_strong(expected, sink, std::memory_order_acq_rel);
}

bool enabled(Level level, std::string_view target) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr || !sink->enabled(level, target)) return;
  sink->write(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace zarn::core::log
