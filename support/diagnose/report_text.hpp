#pragma once

// The report's printed forms. Every object prints its members in ascending byte order of
// their keys (nlohmann's default object keeps them sorted); invalid UTF-8 in a string
// becomes U+FFFD instead of failing the print.

#include <nlohmann/json.hpp>
#include <string>

namespace zarn::host::diagnose {

// One member or element per line, two spaces of indent per level, ": " between key and
// value, [] and {} for empty containers; no newline after the last line.
std::string pretty_json_text(const nlohmann::json& value);

// The same value on one line, as the page receives it.
std::string compact_json_text(const nlohmann::json& value);

}  // namespace zarn::host::diagnose
