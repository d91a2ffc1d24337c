#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace zarn::host {

// The environment variable holding the log filter directives.
inline constexpr std::string_view kLogFilterVariable = "ZARN_TAVREL_LOG";

// Targets of the WebSocket client and of its asynchronous adapter. Their own
// diagnostics are never logged, whatever the directives say: they would describe
// frames and handshakes of the server connection, bearer token included.
inline constexpr std::array<std::string_view, 2> kWebSocketClientTargets = {
    "tavrel_host::ws::client",
    "tavrel_host::ws::client_async",
};

// Whether `target` is `module` itself or one of its sub-modules ("a::b" is in "a",
// "a::bc" is not).
bool target_in_module(std::string_view target, std::string_view module);

// The fixed target filter: false for an event of the WebSocket client, true otherwise.
bool log_target_filter(std::string_view target);

// The level filter: a list of directives, each either a bare level ("debug") for every
// target or "module=level" for a module and its sub-modules. The most specific
// matching directive decides; an event that no directive matches is dropped.
// Levels: trace, debug, info, warn, error, off (ASCII case ignored).
class LogFilter {
 public:
  // The lowest level a directive lets through. Off sits above every level, so it lets
  // nothing through.
  enum class Threshold : std::uint8_t {
    Trace = static_cast<std::uint8_t>(core::log::Level::Trace),
    Debug = static_cast<std::uint8_t>(core::log::Level::Debug),
    Info = static_cast<std::uint8_t>(core::log::Level::Info),
    Warn = static_cast<std::uint8_t>(core::log::Level::Warn),
    Error = static_cast<std::uint8_t>(core::log::Level::Error),
    Off,
  };

  struct Directive {
    std::string module;  // empty: every target
    Threshold threshold;
  };

  // The directives of a comma-separated list; empty pieces are skipped. None when any
  // piece does not parse.
  static std::optional<LogFilter> parse(std::string_view text);
  // The single directive "info".
  static LogFilter info();
  // The filter of a ZARN_TAVREL_LOG value: unset (or not valid Unicode) or not parsing
  // gives "info"; an empty value gives no directives, so nothing passes.
  static LogFilter from_env_value(const std::optional<std::string>& value);
  // Reads ZARN_TAVREL_LOG.
  static LogFilter from_env();

  bool enabled(core::log::Level level, std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // most specific (longest module) first
};

}  // namespace zarn::host
