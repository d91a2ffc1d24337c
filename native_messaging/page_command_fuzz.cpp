// libFuzzer target for the page-command parser.
//
// - A payload parses only when it is one valid JSON text (the strict reader agrees).
// - A parsed command's text form, the one the session log writes, does not depend on
//   the bearer token, so the token never reaches the log through it.
// - A refused payload names a line and column inside the payload.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "core/json_value.hpp"
#include "core/testing/fuzz_check.hpp"
#include "native_messaging/page_command.hpp"

namespace zarn::host {
namespace {

using core::testing::fuzz_check;

// The command with its bearer token replaced; other commands unchanged.
PageCommand with_token(PageCommand command, const std::string& token) {
  if (auto* start = std::get_if<Start>(&command)) start->token = token;
  if (auto* refresh = std::get_if<Token>(&command)) refresh->token = token;
  return command;
}

const std::string* token_of(const PageCommand& command) {
  if (const auto* start = std::get_if<Start>(&command)) return &start->token;
  if (const auto* refresh = std::get_if<Token>(&command)) return &refresh->token;
  return nullptr;
}

void check_parsed(const ControlEnvelope& envelope) {
  const PageCommand& command = envelope.command;
  fuzz_check(!page_command_type(command).empty(), "command without a type text");
  (void)page_command_request_id(command);

  const std::string text = page_command_text(command);
  const std::string* token = token_of(command);
  if (!token) return;
  fuzz_check(text.find("token: \"[redacted]\"") != std::string::npos,
             "token not shown as redacted");
  // The text is the same whatever the token reads ...
  fuzz_check(page_command_text(with_token(command, "")) == text, "text form depends on the token");
  fuzz_check(page_command_text(with_token(command, *token + "x")) == text,
             "text form depends on the token");
  // ... so the token appears in it only where the other fields already spell it.
  if (!token->empty() && text.find(*token) != std::string::npos) {
    fuzz_check(page_command_text(with_token(command, "")).find(*token) != std::string::npos,
               "text form contains the token");
  }
}

// Line and column name a place in the payload: the line exists and the column is at
// most its length (one past its last byte).
void check_error_place(std::string_view payload, const CommandParseError& error) {
  fuzz_check(!error.reason.empty(), "fault without a reason");
  fuzz_check(error.line >= 1, "line before the first");
  std::size_t line_start = 0;
  for (std::size_t line = 1; line < error.line; ++line) {
    const std::size_t feed = payload.find('\n', line_start);
    fuzz_check(feed != std::string_view::npos, "line beyond the payload");
    line_start = feed + 1;
  }
  const std::size_t feed = payload.find('\n', line_start);
  const std::size_t line_end = feed == std::string_view::npos ? payload.size() : feed;
  fuzz_check(error.column <= line_end - line_start, "column beyond its line");
}

}  // namespace
}  // namespace zarn::host

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn::host;
  const std::string_view payload(reinterpret_cast<const char*>(data), size);

  const auto parsed = parse_control_envelope(payload);
  const auto json = zarn::core::parse_json(payload);
  if (parsed) {
    fuzz_check(json.has_value(), "a command parsed from text that is not JSON");
    fuzz_check(json->kind() == zarn::core::JsonKind::Object, "a command parsed from a non-object");
    check_parsed(*parsed);
  } else {
    check_error_place(payload, parsed.error());
  }
  return 0;
}
