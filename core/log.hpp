#pragma once

// Structured logging front end. Any thread may emit events; a process-wide sink
// (installed once by the host's logging pipeline) filters, formats and writes them.
// Without a sink every event is dropped.
//
//   ZARN_INFO("tavrel_host::legacy", "host starting", log::display("version", "0.5.0"));
//
// Fields are only built when the event passes the filter.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zarn::core {
class Error;
}

namespace zarn::core::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

struct Field {
  std::string_view name;
  std::string value;  // the text as written after "name="
};

// A field recorded for display: its display text as is.
inline Field display(std::string_view name, std::string_view text) {
  return Field{name, std::string(text)};
}
namespace detail {
// Kept out of the names ZARN_LOG brings into its arguments' scope.
template <class T>
concept Number = std::integral<T> || std::floating_point<T>;
}  // namespace detail
template <detail::Number T>
Field display(std::string_view name, T value) {
  return Field{name, fmt::format("{}", value)};
}
// An error recorded for display: its alternate form, outermost context first.
Field display(std::string_view name, const core::Error& error);

// A text recorded by value: its debug form, in double quotes with escapes. Use it for
// every text that comes from outside the program (the page, the server, another process).
Field debug(std::string_view name, std::string_view text);

// The debug form of a text: double quotes around it; backslash, double quote, tab,
// carriage return, line feed and NUL escaped; other control characters (C0, DEL, C1)
// and the line and paragraph separators U+2028 and U+2029 as "\u{hex}", so that no
// outside text can start what looks like a new log line.
std::string debug_quoted(std::string_view text);

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(Level level, std::string_view target, std::string_view message,
                     std::span<const Field> fields) = 0;
};

// Installs the process-wide sink; false when one is installed already. The sink must
// live until the process ends.
bool install(Sink* sink);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields);

}  // namespace zarn::core::log

#define ZARN_LOG(level, target, message, ...)                               \
  do {                                                                      \
    if (::zarn::core::log::enabled((level), (target))) {                    \
      using namespace ::zarn::core::log;                                    \
      ::zarn::core::log::emit((level), (target), (message), {__VA_ARGS__}); \
    }                                                                       \
  } while (0)

#define ZARN_TRACE(target, message, ...) \
  ZARN_LOG(::zarn::core::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZARN_DEBUG(target, message, ...) \
  ZARN_LOG(::zarn::core::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZARN_INFO(target, message, ...) \
  ZARN_LOG(::zarn::core::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZARN_WARN(target, message, ...) \
  ZARN_LOG(::zarn::core::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ZARN_ERROR(target, message, ...) \
  ZARN_LOG(::zarn::core::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
