/*
 * Maps HTTP status codes to their standard reason phrases using a table sorted by code and a
 * binary search over it. status_text then joins the code and the phrase into one string, with a
 * fixed placeholder in place of the phrase when the code has none. The phrase never comes from the
 * server's reply.
 */
#include "host/ws/status_text.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace zarn::host::ws {
namespace {

using Phrase = std::pair<std::uint16_t, std::string_view>;

// Sorted by code.
constexpr std::array kPhrases = {
    Phrase{100, "Continue"},
    Phrase{101, "Switching Protocols"},
    Phrase{102, "Processing"},
    Phrase{103, "Early Hints"},
    Phrase{200, "OK"},
    Phrase{201, "Created"},
    Phrase{202, "Accepted"},
    Phrase{203, "Non-Authoritative Information"},
    Phrase{204, "No Content"},
    Phrase{205, "Reset Content"},
    Phrase{206, "Partial Content"},
    Phrase{207, "Multi-Status"},
    Phrase{208, "Already Reported"},
    Phrase{226, "IM Used"},
    Phrase{300, "Multiple Choices"},
    Phrase{301, "Moved Permanently"},
    Phrase{302, "Found"},
    Phrase{303, "See Other"},
    Phrase{304, "Not Modified"},
    Phrase{305, "Use Proxy"},
    Phrase{307, "Temporary Redirect"},
    Phrase{308, "Permanent Redirect"},
    Phrase{400, "Bad Request"},
    Phrase{401, "Unauthorized"},
    Phrase{402, "Payment Required"},
    Phrase{403, "Forbidden"},
    Phrase{404, "Not Found"},
    Phrase{405, "Method Not Allowed"},
    Phrase{406, "Not Acceptable"},
    Phrase{407, "Proxy Authentication Required"},
    Phrase{408, "Request Timeout"},
    Phrase{409, "Conflict"},
    Phrase{410, "Gone"},
    Phrase{411, "Length Required"},
    Phrase{412, "Precondition Failed"},
    Phrase{413, "Payload Too Large"},
    Phrase{414, "URI Too Long"},
    Phrase{415, "Unsupported Media Type"},
    Phrase{416, "Range Not Satisfiable"},
    Phrase{417, "Expectation Failed"},
    Phrase{418, "I'm a teapot"},
    Phrase{421, "Misdirected Request"},
    Phrase{422, "Unprocessable Entity"},
    Phrase{423, "Locked"},
    Phrase{424, "Failed Dependency"},
    Phrase{425, "Too Early"},
    Phrase{426, "Upgrade Required"},
    Phrase{428, "Precondition Required"},
    Phrase{429, "Too Many Requests"},
    Phrase{431, "Request Header Fields Too Large"},
    Phrase{451, "Unavailable For Legal Reasons"},
    Phrase{500, "Internal Server Error"},
    Phrase{501, "Not Implemented"},
    Phrase{502, "Bad Gateway"},
    Phrase{503, "Service Unavailable"},
    Phrase{504, "Gateway Timeout"},
    Phrase{505, "HTTP Version Not Supported"},
    Phrase{506, "Variant Also Negotiates"},
    Phrase{507, "Insufficient Storage"},
    Phrase{508, "Loop Detected"},
    Phrase{510, "Not Extended"},
    Phrase{511, "Network Authentication Required"},
};

}  // namespace

std::optional<std::string_view> standard_reason_phrase(std::uint16_t status) {
  // lower_bound finds the first entry whose code is not below the one asked for. The search is
  // correct only while kPhrases stays sorted ascending, so a new phrase must be inserted at its
  // place by code.
  const auto* found = std::lower_bound(
      kPhrases.begin(), kPhrases.end(), status,
      [](const Phrase& phrase, std::uint16_t code) { return phrase.first < code; });
  // When the code is absent, lower_bound stops on the next larger entry or at the end. For
  // example, 306 lands on the 307 entry, whose code differs, and 600 runs past 511 to the end;
  // both give none.
  if (found == kPhrases.end() || found->first != status) return std::nullopt;
  return found->second;
}

std::string status_text(std::uint16_t status) {
  // For example, 404 gives "404 Not Found", while 299 has no entry and gives "299 <unknown status
  // code>". The uint16_t argument is formatted as a number, not as a character.
  return fmt::format("{} {}", status,
                     standard_reason_phrase(status).value_or("<unknown status code>"));
}

}  // namespace zarn::host::ws
