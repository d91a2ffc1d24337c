#pragma once

// Standard reason phrases of HTTP status codes, for the texts that report an answer
// the client refused (the server's own phrase is never shown).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::host::ws {

// The registered phrase of a status code ("Not Found" for 404), if it has one.
std::optional<std::string_view> standard_reason_phrase(std::uint16_t status);

// "<code> <phrase>", or "<code> <unknown status code>" for a code without a phrase.
std::string status_text(std::uint16_t status);

}  // namespace zarn::host::ws
