// libFuzzer target for the log filter's directive parser (the ZARN_TAVREL_LOG value).
//
// - A value parses exactly when each of its comma-separated pieces, trimmed, is empty,
//   a level name, or "module=level" with a module path of letters, digits and "_"
//   joined by "::".
// - A parsed filter has one directive per module, most specific first; written back as
//   text it parses to the same directives.
// - enabled() lets an event through by the most specific matching directive alone.
// - A value that does not parse gives the "info" filter.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/testing/fuzz_check.hpp"
#include "logging/log_filter.hpp"

namespace zarn::host {
namespace {

using core::log::Level;

using core::testing::fuzz_check;

// Every event level the checks try on each target.
constexpr std::array<Level, 5> kLevels = {Level::Trace, Level::Debug, Level::Info, Level::Warn,
                                          Level::Error};
// Names indexed in threshold order; Off has no entry here, so level_text handles it on its own.
constexpr std::array<std::string_view, 5> kLevelNames = {"trace", "debug", "info", "warn", "error"};

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The level names are matched independently of the parser: the input is lower-cased, then compared
// with "off" and the five level names.
bool is_level_name(std::string_view text) {
  std::string lower;
  for (char c : text) lower += ascii_lower(c);
  if (lower == "off") return true;
  for (std::string_view name : kLevelNames) {
    if (lower == name) return true;
  }
  return false;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Walks the path character by character instead of splitting on "::" as the parser does. For
// example, "a::" ends at a name start and fails, "::a" fails at its first ':', and a lone ':'
// fails because it is not followed by a second ':'.
bool is_module_path(std::string_view text) {
  // Names are non-empty runs of name characters; "::" only between two names.
  bool at_name_start = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_name_char(text[i])) {
      at_name_start = false;
    } else if (text.substr(i, 2) == "::" && !at_name_start) {
      at_name_start = true;
      // Skips the second ':' of the separator.
      ++i;
    } else {
      return false;
    }
  }
  return !at_name_start;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Predicts whether LogFilter::parse should accept the text. It splits and trims each piece the
// same way, then applies this file's own name and path checks.
bool should_parse(std::string_view text) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma - start);
    while (!piece.empty() && is_blank(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_blank(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) {
      const std::size_t equals = piece.find('=');
      if (equals == std::string_view::npos) {
        if (!is_level_name(piece)) return false;
      } else if (!is_module_path(piece.substr(0, equals)) ||
                 !is_level_name(piece.substr(equals + 1))) {
        return false;
      }
    }
    // An npos comma means the last piece has been checked.
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

std::string level_text(LogFilter::Threshold threshold) {
  if (threshold == LogFilter::Threshold::Off) return "off";
  // The threshold's numeric value is used as the index into kLevelNames.
  return std::string(kLevelNames[static_cast<std::size_t>(threshold)]);
}

// Writes the directives back as text in their stored order, with an empty module written as a bare
// level; this text is then reparsed.
std::string directives_text(const LogFilter& filter) {
  std::string text;
  for (const auto& directive : filter.directives()) {
    if (!text.empty()) text += ',';
    if (!directive.module.empty()) text += directive.module + "=";
    text += level_text(directive.threshold);
  }
  return text;
}

bool same_directives(const LogFilter& a, const LogFilter& b) {
  const auto& x = a.directives();
  const auto& y = b.directives();
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i].module != y[i].module || x[i].threshold != y[i].threshold) return false;
  }
  return true;
}

bool in_module(std::string_view target, std::string_view module) {
  // An independent copy of target_in_module, built on a "::" suffix test instead of a remainder
  // test.
  return target == module || target.starts_with(std::string(module) + "::");
}

// The most specific directive whose module holds the target decides.
bool expected_enabled(const LogFilter& filter, Level level, std::string_view target) {
  const LogFilter::Directive* best = nullptr;
  for (const auto& directive : filter.directives()) {
    if (!directive.module.empty() && !in_module(target, directive.module)) continue;
    // The strictly longest module wins. The empty module, which holds every target, counts only
    // when no module holds the target.
    if (!best || directive.module.size() > best->module.size()) best = &directive;
  }
  // No matching directive, or Off, means the event is not enabled.
  return best && best->threshold != LogFilter::Threshold::Off &&
         static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(best->threshold);
}

void check_parsed(const LogFilter& filter, std::string_view input) {
  const auto& directives = filter.directives();
  for (std::size_t i = 0; i < directives.size(); ++i) {
    const auto& module = directives[i].module;
    // Checks the invariants of a parsed filter: modules are well formed, lengths never grow along
    // the list, and each module appears only once.
    fuzz_check(module.empty() || is_module_path(module), "directive for a malformed module");
    if (i > 0) {
      fuzz_check(directives[i - 1].module.size() >= module.size(),
                 "directives not most specific first");
    }
    for (std::size_t j = 0; j < i; ++j) {
      fuzz_check(directives[j].module != module, "two directives for one module");
    }
  }

  // Round trip: written back in sorted order and sorted again, the directives must come out
  // unchanged.
  const auto again = LogFilter::parse(directives_text(filter));
  fuzz_check(again.has_value(), "written directives do not parse");
  fuzz_check(same_directives(*again, filter), "directives changed through their text");

  // Targets are chosen to straddle each module's boundary. module+"::x" is a sub-module that
  // should match; module+"x" and module.substr(1) share most characters but should not match. For
  // the empty module these become "::x" and "x".
  std::vector<std::string> targets = {"", "tavrel_host", "tavrel_host::session",
                                      std::string(input)};
  for (const auto& directive : directives) {
    targets.push_back(directive.module);
    targets.push_back(directive.module + "::x");
    targets.push_back(directive.module + "x");
    if (!directive.module.empty()) targets.push_back(directive.module.substr(1));
  }
  for (const auto& target : targets) {
    // target_in_module is compared with the independent copy on a fixed module for every target.
    fuzz_check(target_in_module(target, "tavrel_host") == in_module(target, "tavrel_host"),
               "target_in_module disagrees");
    for (Level level : kLevels) {
      fuzz_check(filter.enabled(level, target) == expected_enabled(filter, level, target),
                 "enabled() is not decided by the most specific directive");
    }
  }
}

}  // namespace
}  // namespace zarn::host

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn::host;
  // The fuzzer's bytes are used as text with no encoding check, so any byte can appear in a piece.
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto filter = LogFilter::parse(text);
  fuzz_check(filter.has_value() == should_parse(text),
             "parses a value it should not, or refuses one");
  if (filter) {
    check_parsed(*filter, text);
  } else {
    // For a rejected value, reading it as the environment value must give exactly the "info"
    // directive.
    fuzz_check(same_directives(LogFilter::from_env_value(std::string(text)), LogFilter::info()),
               "a value that does not parse does not give the info filter");
  }
  // Returns 0, the value libFuzzer expects from a test input.
  return 0;
}
