/*
 * Turns a comma-separated directive text into a LogFilter whose directives are sorted longest
 * module first, so enabled() can stop at the first directive that matches. A later directive for
 * the same module replaces an earlier one, and one bad piece rejects the whole text; reading the
 * environment then falls back to the single "info" directive. A separate, fixed target filter
 * drops the WebSocket client's targets whatever the directives say.
 */
#include "logging/log_filter.hpp"

#include <algorithm>
#include <utility>

#include "platform/api/env.hpp"

namespace zarn::host {
namespace {

using core::log::Level;

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // ranges::equal also compares lengths, so "inf" does not match "info". Only A to Z are folded to
  // lower case.
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// A level name ("off" included), or none when `text` names no level.
std::optional<LogFilter::Threshold> parse_threshold(std::string_view text) {
  using enum LogFilter::Threshold;
  // "off" parses like a level but maps to Off, which no event level reaches.
  static constexpr std::pair<std::string_view, LogFilter::Threshold> kNames[] = {
      {"trace", Trace}, {"debug", Debug}, {"info", Info},
      {"warn", Warn},   {"error", Error}, {"off", Off},
  };
  for (const auto& [name, threshold] : kNames) {
    if (equals_ignoring_ascii_case(text, name)) return threshold;
  }
  return std::nullopt;
}

// A module path: names of letters, digits and "_" joined by "::".
bool is_module_path(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    // When no "::" is left, sep is npos, and substr then takes the rest of the text as the last
    // name.
    const std::size_t sep = text.find("::", start);
    const std::string_view name = text.substr(start, sep - start);
    // An empty name rejects a path that starts or ends with "::" or contains "::::". For example,
    // "a::" fails on its empty last name.
    if (name.empty()) return false;
    for (char c : name) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!ok) return false;
    }
    if (sep == std::string_view::npos) return true;
    start = sep + 2;
  }
}

std::string_view trim_ascii(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<LogFilter::Directive> parse_directive(std::string_view text) {
  // The text is split at the first '='. For "a=b=c" the level text is "b=c", which names no level,
  // so the piece is refused.
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    const auto threshold = parse_threshold(text);
    if (!threshold) return std::nullopt;
    // A bare level gets an empty module, which applies to every target.
    return LogFilter::Directive{"", *threshold};
  }
  const std::string_view module = text.substr(0, equals);
  const auto threshold = parse_threshold(text.substr(equals + 1));
  // An empty module part, as in "=debug", fails is_module_path, so the whole piece is refused.
  if (!is_module_path(module) || !threshold) return std::nullopt;
  return LogFilter::Directive{std::string(module), *threshold};
}

}  // namespace

bool target_in_module(std::string_view target, std::string_view module) {
  if (!target.starts_with(module)) return false;
  // The match must end at a name boundary. "a::b" is in "a", but "a::bc" is not in "a::b".
  return target.size() == module.size() || target.substr(module.size()).starts_with("::");
}

bool log_target_filter(std::string_view target) {
  return std::ranges::none_of(kWebSocketClientTargets, [&](std::string_view module) {
    return target_in_module(target, module);
  });
}

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  std::size_t start = 0;
  // Using <= visits the piece after the last comma even when it is empty. For example, "debug,"
  // yields "debug" and then an empty piece, and "" yields one empty piece and leaves the filter
  // with no directives.
  while (start <= text.size()) {
    // A missing comma maps to the text's end, so the last piece runs to the end of the text.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view piece = trim_ascii(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    auto directive = parse_directive(piece);
    // A single unparsable piece rejects the whole value rather than being skipped.
    if (!directive) return std::nullopt;
    // A later directive for the same module replaces the earlier one.
    std::erase_if(filter.directives_,
                  [&](const Directive& d) { return d.module == directive->module; });
    filter.directives_.push_back(std::move(*directive));
  }
  // Sorting is by module length only, so the bare-level directive, whose module is empty, always
  // comes last. For example, "debug,tavrel_audio=off" is stored with tavrel_audio=off first.
  std::ranges::stable_sort(filter.directives_, [](const Directive& a, const Directive& b) {
    return a.module.size() > b.module.size();
  });
  return filter;
}

LogFilter LogFilter::info() {
  LogFilter filter;
  filter.directives_.push_back(Directive{"", Threshold::Info});
  return filter;
}

LogFilter LogFilter::from_env_value(const std::optional<std::string>& value) {
  // An unset value and an unparsable value both give "info". Only a value that parses, even an
  // empty one, replaces it.
  if (!value) return info();
  auto parsed = parse(*value);
  return parsed ? std::move(*parsed) : info();
}

LogFilter LogFilter::from_env() {
  return from_env_value(platform::env_text(kLogFilterVariable));
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  for (const auto& directive : directives_) {
    // Because the list is sorted, the first match is the longest module that holds the target. Two
    // different modules of equal length cannot both hold the same target.
    if (directive.module.empty() || target_in_module(target, directive.module)) {
      // Off sits one above Error, so a directive set to off lets no level through.
      return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(directive.threshold);
    }
  }
  // Reached when no directive holds the target, for example with an empty filter or with
  // directives only for other modules; the event is dropped.
  return false;
}

}  // namespace zarn::host
