/*
 * Reads the server's HTTP answer to the WebSocket upgrade. UpgradeAnswerReader collects bytes one
 * at a time until the empty line. parse_head then splits the head into lines and reads the status
 * line; only for 101 does it read the header lines and hand them to check_handshake. Once outcome_
 * is set, feed takes nothing more, and end_of_stream turns a reader still without an outcome into
 * a "connection closed" failure.
 */
#include "connection/ws/upgrade_answer.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include "connection/server_socket/close_reasons.hpp"
#include "core/redact.hpp"

namespace zarn::host::ws {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::uint16_t kSwitchingProtocols = 101;

[[nodiscard]] UpgradeOutcome failed(std::string text) {
  return std::unexpected(UpgradeFailure{std::nullopt, std::move(text)});
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) return true;
  // Besides letters and digits, these punctuation marks are allowed in a header name.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Visible characters, blanks and bytes from 0x80 up; no other control character.
bool is_field_text(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "HTTP/1.x SP 3DIGIT [SP reason]".
std::optional<std::uint16_t> parse_status_line(std::string_view line) {
  // "HTTP/1.1 101" is 12 characters, the shortest line accepted; the minor version must be 0 or 1,
  // followed by a single space.
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || (line[7] != '0' && line[7] != '1') ||
      line[8] != ' ') {
    return std::nullopt;
  }
  const std::string_view code = line.substr(9, 3);
  // A leading zero is refused, so the code lies between 100 and 999; "099" and "10a" fail.
  if (!is_digit(code[0]) || !is_digit(code[1]) || !is_digit(code[2]) || code[0] == '0') {
    return std::nullopt;
  }
  const std::string_view rest = line.substr(12);
  // Anything after the code must start with a space, so "1010" reads code "101" and then fails on
  // the trailing "0".
  if (!rest.empty() && (rest.front() != ' ' || !is_field_text(rest))) return std::nullopt;
  return static_cast<std::uint16_t>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
}

std::optional<std::pair<std::string, std::string>> parse_header_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  // The first colon splits name from value, so a value may itself contain colons.
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = line.substr(0, colon);
  for (char c : name) {
    if (!is_token_char(c)) return std::nullopt;
  }
  const std::string_view value = trim_blanks(line.substr(colon + 1));
  if (!is_field_text(value)) return std::nullopt;
  return std::pair{std::string(name), std::string(value)};
}

std::vector<std::string_view> values_of(const UpgradeResponse& response, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& [header, value] : response.headers) {
    if (core::ascii_equals_ignoring_case(header, name)) values.emplace_back(value);
  }
  return values;
}

// Whether a comma-separated list holds the token, in any letter case.
bool list_has_token(std::string_view list, std::string_view token) {
  while (true) {
    const std::size_t comma = list.find(',');
    // Without a comma, substr takes the whole rest, so the last item is checked too; "keep-alive,
    // Upgrade" matches on its second item.
    if (core::ascii_equals_ignoring_case(trim_blanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

[[nodiscard]] UpgradeOutcome check_handshake(UpgradeResponse response,
                                             std::string_view expected_accept) {
  const auto upgrade = values_of(response, "Upgrade");
  // Exactly one Upgrade header is required; a repeated one fails even when both copies say
  // websocket.
  if (upgrade.size() != 1 || !core::ascii_equals_ignoring_case(upgrade.front(), "websocket")) {
    return failed("upgrade answer without \"Upgrade: websocket\"");
  }
  bool connection_upgrade = false;
  // Connection may be spread over several headers; any one whose list holds "upgrade" is enough.
  for (std::string_view value : values_of(response, "Connection")) {
    connection_upgrade = connection_upgrade || list_has_token(value, "upgrade");
  }
  if (!connection_upgrade) return failed("upgrade answer without \"Connection: upgrade\"");
  const auto accept = values_of(response, "Sec-WebSocket-Accept");
  if (accept.empty()) return failed("upgrade answer without Sec-WebSocket-Accept");
  // The value is compared byte for byte, letter case included, and two copies fail even when both
  // match.
  if (accept.size() != 1 || accept.front() != expected_accept) {
    return failed("upgrade answer with a wrong Sec-WebSocket-Accept");
  }
  // The request offered neither extensions nor subprotocols.
  if (!values_of(response, "Sec-WebSocket-Extensions").empty()) {
    return failed("upgrade answer with an extension that was not offered");
  }
  if (!values_of(response, "Sec-WebSocket-Protocol").empty()) {
    return failed("upgrade answer with a subprotocol that was not offered");
  }
  return response;
}

[[nodiscard]] UpgradeOutcome parse_head(std::string_view head, std::string_view expected_accept) {
  // Drops the closing empty line so the split yields only the status line and the header lines;
  // the reader calls this only once head_ ends with it.
  head.remove_suffix(kHeadEnd.size());
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t end = head.find("\r\n");
    lines.push_back(head.substr(0, end));
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 2);
  }
  for (std::string_view line : lines) {
    // The split consumed every CR LF pair, so any CR or LF left in a line stands alone.
    if (line.find_first_of("\r\n") != std::string_view::npos) {
      return failed("malformed upgrade answer: bare CR or LF");
    }
  }
  const auto status = parse_status_line(lines.front());
  if (!status) return failed("malformed upgrade answer: bad status line");
  // A status other than 101 fails here with a standard text chosen by the code, before any header
  // is parsed.
  if (*status != kSwitchingProtocols) {
    return std::unexpected(UpgradeFailure{*status, server_socket::upgrade_refused_text(*status)});
  }
  UpgradeResponse response{*status, {}};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto header = parse_header_line(lines[i]);
    if (!header) return failed("malformed upgrade answer: bad header line");
    response.headers.push_back(std::move(*header));
  }
  return check_handshake(std::move(response), expected_accept);
}

}  // namespace

DisconnectReason upgrade_failure_reason(const UpgradeFailure& failure) {
  if (failure.status) return server_socket::upgrade_refused_reason(*failure.status);
  return DisconnectReason::socket(core::redact_tokens(failure.text));
}

UpgradeAnswerReader::UpgradeAnswerReader(std::string expected_accept)
    : expected_accept_(std::move(expected_accept)) {}

std::size_t UpgradeAnswerReader::feed(std::span<const std::uint8_t> bytes) {
  std::size_t taken = 0;
  while (!outcome_ && taken < bytes.size()) {
    // Checked before a byte is taken, so at most kMaxHeadSize bytes are taken and the byte that
    // would pass the limit stays with the caller.
    if (head_.size() == kMaxHeadSize) {
      outcome_ =
          failed(fmt::format("malformed upgrade answer: head larger than {} bytes", kMaxHeadSize));
      break;
    }
    head_ += static_cast<char>(bytes[taken]);
    ++taken;
    // Testing after each byte stops right at the end of the head, so any bytes after it are left
    // untaken.
    if (head_.ends_with(kHeadEnd)) finish_head();
  }
  return taken;
}

std::size_t UpgradeAnswerReader::feed(std::string_view bytes) {
  return feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void UpgradeAnswerReader::end_of_stream() {
  if (!outcome_) outcome_ = failed("connection closed");
}

void UpgradeAnswerReader::finish_head() {
  outcome_ = parse_head(head_, expected_accept_);
  head_.clear();
  // The head is not needed once parsed; shrink_to_fit asks to release up to 16 KiB held by the
  // string.
  head_.shrink_to_fit();
}

}  // namespace zarn::host::ws
