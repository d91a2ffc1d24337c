#pragma once

// The report's last line of defence: every string it holds loses bearer tokens, and a
// URL-shaped string also loses its user information, query and surrounding blanks.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zarn::host::diagnose {

// One string as the report writes it. URL-shaped: the trimmed text begins with "//", or
// holds "://" after a scheme (an ASCII letter, then letters, digits, "+", "-", ".").
// Such a text keeps scheme, host, port and path (everything before its first "?", with
// any "user@" of the authority cut); any other text only has its tokens redacted.
std::string redact_report_string(std::string_view text);

// Rewrites every string that `value` holds, at any depth; object keys are not touched.
void redact_json_strings(nlohmann::json& value);

}  // namespace zarn::host::diagnose
