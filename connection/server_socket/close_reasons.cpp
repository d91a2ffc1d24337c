/*
 * Turns the ways a server socket ends into DisconnectReason values: a received Close code, a Close
 * with no body, a refused upgrade status and a failed connect. Each builder starts from of_kind
 * and fills only the fields its kind uses. The upgrade text looks up its phrase in a sorted status
 * table by binary search.
 */
#include "connection/server_socket/close_reasons.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace zarn::host::server_socket {

namespace {

using Kind = DisconnectReason::Kind;

// Returns a reason with only its kind set; every other field keeps its default.
[[nodiscard]] DisconnectReason of_kind(Kind kind) {
  DisconnectReason reason;
  reason.kind = kind;
  return reason;
}

// kStatusPhrases must stay sorted ascending by status, since http_reason_phrase finds entries with
// lower_bound.
struct StatusPhrase {
  std::uint16_t status;
  std::string_view phrase;
};

// The IANA HTTP status code registry, sorted by code.
constexpr std::array kStatusPhrases = {
    StatusPhrase{100, "Continue"},
    StatusPhrase{101, "Switching Protocols"},
    StatusPhrase{102, "Processing"},
    StatusPhrase{103, "Early Hints"},
    StatusPhrase{200, "OK"},
    StatusPhrase{201, "Created"},
    StatusPhrase{202, "Accepted"},
    StatusPhrase{203, "Non-Authoritative Information"},
    StatusPhrase{204, "No Content"},
    StatusPhrase{205, "Reset Content"},
    StatusPhrase{206, "Partial Content"},
    StatusPhrase{207, "Multi-Status"},
    StatusPhrase{208, "Already Reported"},
    StatusPhrase{226, "IM Used"},
    StatusPhrase{300, "Multiple Choices"},
    StatusPhrase{301, "Moved Permanently"},
    StatusPhrase{302, "Found"},
    StatusPhrase{303, "See Other"},
    StatusPhrase{304, "Not Modified"},
    StatusPhrase{305, "Use Proxy"},
    StatusPhrase{307, "Temporary Redirect"},
    StatusPhrase{308, "Permanent Redirect"},
    StatusPhrase{400, "Bad Request"},
    StatusPhrase{401, "Unauthorized"},
    StatusPhrase{402, "Payment Required"},
    StatusPhrase{403, "Forbidden"},
    StatusPhrase{404, "Not Found"},
    StatusPhrase{405, "Method Not Allowed"},
    StatusPhrase{406, "Not Acceptable"},
    StatusPhrase{407, "Proxy Authentication Required"},
    StatusPhrase{408, "Request Timeout"},
    StatusPhrase{409, "Conflict"},
    StatusPhrase{410, "Gone"},
    StatusPhrase{411, "Length Required"},
    StatusPhrase{412, "Precondition Failed"},
    StatusPhrase{413, "Content Too Large"},
    StatusPhrase{414, "URI Too Long"},
    StatusPhrase{415, "Unsupported Media Type"},
    StatusPhrase{416, "Range Not Satisfiable"},
    StatusPhrase{417, "Expectation Failed"},
    StatusPhrase{421, "Misdirected Request"},
    StatusPhrase{422, "Unprocessable Content"},
    StatusPhrase{423, "Locked"},
    StatusPhrase{424, "Failed Dependency"},
    StatusPhrase{425, "Too Early"},
    StatusPhrase{426, "Upgrade Required"},
    StatusPhrase{428, "Precondition Required"},
    StatusPhrase{429, "Too Many Requests"},
    StatusPhrase{431, "Request Header Fields Too Large"},
    StatusPhrase{451, "Unavailable For Legal Reasons"},
    StatusPhrase{500, "Internal Server Error"},
    StatusPhrase{501, "Not Implemented"},
    StatusPhrase{502, "Bad Gateway"},
    StatusPhrase{503, "Service Unavailable"},
    StatusPhrase{504, "Gateway Timeout"},
    StatusPhrase{505, "HTTP Version Not Supported"},
    StatusPhrase{506, "Variant Also Negotiates"},
    StatusPhrase{507, "Insufficient Storage"},
    StatusPhrase{508, "Loop Detected"},
    StatusPhrase{510, "Not Extended"},
    StatusPhrase{511, "Network Authentication Required"},
};

}  // namespace

DisconnectReason close_reason_from_frame(std::uint16_t code, std::string reason) {
  // Only the default branch keeps the code and the server's reason text. The five listed codes
  // produce their kind with code and reason left at their defaults.
  switch (code) {
    case 4410:
      return of_kind(Kind::Evicted);
    case 4409:
      return of_kind(Kind::SessionConflict);
    case 1008:
      return of_kind(Kind::AuthRejected);
    case 1011:
      return of_kind(Kind::Upstream);
    case 1000:
      return of_kind(Kind::Normal);
    default: {
      DisconnectReason other = of_kind(Kind::Other);
      other.code = code;
      other.reason = std::move(reason);
      return other;
    }
  }
}

DisconnectReason close_reason_without_frame() {
  // Goes through the default branch, so the result is Other with code 1005 and an empty reason.
  return close_reason_from_frame(1005, {});
}

std::string_view connection_ended_text() {
  return "connection ended without a close frame";
}

std::string_view http_reason_phrase(std::uint16_t status) {
  // lower_bound returns the first entry not below status. A miss shows either as the end (599,
  // 65535) or as a different status (306 lands on 307); both give the unknown phrase.
  const auto* found = std::lower_bound(
      kStatusPhrases.begin(), kStatusPhrases.end(), status,
      [](const StatusPhrase& entry, std::uint16_t code) { return entry.status < code; });
  if (found == kStatusPhrases.end() || found->status != status) return "<unknown status code>";
  return found->phrase;
}

std::string upgrade_refused_text(std::uint16_t status) {
  // A status missing from the table still formats, as in HTTP 599 <unknown status code>.
  return fmt::format("upgrade rejected: HTTP {} {}", status, http_reason_phrase(status));
}

DisconnectReason upgrade_refused_reason(std::uint16_t status) {
  // Only 401 and 403 become AuthRejected, carrying no status. For example, 404 becomes a Socket
  // reason with the text upgrade rejected: HTTP 404 Not Found.
  if (status == 401 || status == 403) return of_kind(Kind::AuthRejected);
  return DisconnectReason::socket(upgrade_refused_text(status));
}

DisconnectReason connect_failure_reason(const connect::ConnectFailure& failure) {
  // The class word and the failure's detail text are copied into the reason as owned strings.
  DisconnectReason reason = of_kind(Kind::Connect);
  reason.connect_class = std::string(connect::connect_failure_word(failure.kind));
  reason.detail = connect::connect_failure_detail(failure);
  return reason;
}

}  // namespace zarn::host::server_socket
