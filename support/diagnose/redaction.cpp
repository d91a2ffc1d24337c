#include "support/diagnose/redaction.hpp"

#include <optional>

#include "core/redact.hpp"
#include "core/text.hpp"

namespace zarn::host::diagnose {
namespace {

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_scheme_char(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where the authority of a URL-shaped text starts; none when it is not URL-shaped.
std::optional<std::size_t> authority_start(std::string_view text) {
  if (text.starts_with("//")) return 2;
  const std::size_t separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, separator);
  if (!is_ascii_letter(scheme.front())) return std::nullopt;
  for (const char c : scheme) {
    if (!is_scheme_char(c)) return std::nullopt;
  }
  return separator + 3;
}

}  // namespace

std::string redact_report_string(std::string_view text) {
  const std::string_view trimmed = core::trim(text);
  const std::optional<std::size_t> start = authority_start(trimmed);
  if (!start) return core::redact_tokens(text);
  const std::size_t end = std::min(trimmed.find('?'), trimmed.size());
  const std::string_view rest = trimmed.substr(0, end);
  // A scheme holds no "?", so the query never starts before the authority.
  if (*start > end) return core::redact_tokens(rest);
  const std::size_t authority_end = std::min(rest.find_first_of("/#", *start), end);
  const std::string_view authority = rest.substr(*start, authority_end - *start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return core::redact_tokens(rest);
  std::string kept(rest.substr(0, *start));
  kept += rest.substr(*start + at + 1);
  return core::redact_tokens(kept);
}

void redact_json_strings(nlohmann::json& value) {
  if (value.is_string()) {
    value = redact_report_string(value.get_ref<const std::string&>());
  } else if (value.is_array() || value.is_object()) {
    for (nlohmann::json& element : value) redact_json_strings(element);
  }
}

}  // namespace zarn::host::diagnose
