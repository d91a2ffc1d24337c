#pragma once

// The JSON text a page writes in each native-messaging frame: one flat object holding
// a command (chosen by "type") and up to four envelope values beside it.
//
//   {"type":"tavrel.pause","request_id":"4","capture":"c-1","generation":3,
//    "incarnation":"…","floor_revision":12}
//
// `parse_control_envelope` is a pure function of the payload's bytes: it keeps no
// state, logs nothing and may run on any thread. A failure carries the line and
// column of the fault; the reason text is for tests and debugging only.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/uuid.hpp"

namespace zarn::host {

struct Hello {
  std::string request_id{};
  std::uint32_t protocol = 0;
  std::string app_version{};

  friend bool operator==(const Hello&, const Hello&) = default;
};

struct ListDevices {
  std::string request_id{};

  friend bool operator==(const ListDevices&, const ListDevices&) = default;
};

struct Start {
  std::string request_id{};
  core::Uuid session_id{};
  std::string token{};  // bearer token: never logged
  std::string api_host{};
  std::optional<std::string> mic_device_id{};  // absent when missing or null
  bool paused = false;

  friend bool operator==(const Start&, const Start&) = default;
};

struct Token {
  std::string request_id{};
  std::string capture{};
  std::string token{};  // bearer token: never logged

  friend bool operator==(const Token&, const Token&) = default;
};

struct Pause {
  std::string request_id{};
  std::string capture{};
  std::uint64_t generation = 0;

  friend bool operator==(const Pause&, const Pause&) = default;
};

struct Resume {
  std::string request_id{};
  std::string capture{};
  std::uint64_t generation = 0;

  friend bool operator==(const Resume&, const Resume&) = default;
};

struct Stop {
  std::string request_id{};
  std::string capture{};
  std::uint64_t generation = 0;

  friend bool operator==(const Stop&, const Stop&) = default;
};

struct EmergencyStop {
  std::string request_id{};
  std::string capture{};

  friend bool operator==(const EmergencyStop&, const EmergencyStop&) = default;
};

struct Reconcile {
  std::string request_id{};
  std::string capture{};
  std::string query_incarnation{};

  friend bool operator==(const Reconcile&, const Reconcile&) = default;
};

struct Diagnostics {
  std::string request_id{};

  friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
};

// The variant index is the command's numeric "type" (0 to 9).
using PageCommand = std::variant<Hello, ListDevices, Start, Token, Pause, Resume, Stop,
                                 EmergencyStop, Reconcile, Diagnostics>;

inline constexpr std::size_t kPageCommandCount = std::variant_size_v<PageCommand>;

// The command's "type" text, e.g. "tavrel.hello".
std::string_view page_command_type(const PageCommand& command);
// Every command carries a request_id, echoed in the host's reply.
const std::string& page_command_request_id(const PageCommand& command);

// The text form written to the log, e.g.
//   Token { request_id: "7", capture: "c-1", token: "[redacted]" }
// Texts appear in their debug form (quoted, escaped); the bearer token of Start and
// Token is always shown as "[redacted]".
std::string page_command_text(const PageCommand& command);

struct ControlEnvelope {
  std::optional<std::string> incarnation{};
  std::optional<std::string> ownership_fence{};
  std::optional<std::uint64_t> floor_revision{};
  std::optional<std::uint64_t> status_seq{};
  PageCommand command{};

  friend bool operator==(const ControlEnvelope&, const ControlEnvelope&) = default;
};

// What is wrong with a payload; tests tell faults apart by it.
enum class CommandFault : std::uint8_t {
  Empty,               // nothing but whitespace where the object was expected
  NotAnObject,         // the top-level value is of another kind
  Duplicate,           // an envelope key, "type" or a command field given twice
  MissingType,         // no "type" key
  MissingField,        // a required field of the selected command is missing
  UnknownCommand,      // a "type" text that names no command
  IndexOutOfRange,     // a numeric "type" above 9
  WrongKind,           // a value of the wrong JSON kind (or a non-integer number)
  OutOfRange,          // an integer outside its field's width, or negative
  NotAUuid,            // a session_id string that is no UUID
  TrailingCharacters,  // anything but whitespace after the object
  Nesting,             // deeper than 127 levels
  Syntax,              // a breach of the JSON grammar
};

struct CommandParseError {
  std::string reason{};
  std::size_t line = 1;    // 1-based
  std::size_t column = 0;  // bytes within the line
  CommandFault fault = CommandFault::Syntax;

  friend bool operator==(const CommandParseError&, const CommandParseError&) = default;
};

using CommandParseResult = std::expected<ControlEnvelope, CommandParseError>;

// Payloads are at most 1,048,576 bytes (the frame limit); the parser itself takes any.
[[nodiscard]] CommandParseResult parse_control_envelope(std::string_view payload);

}  // namespace zarn::host
