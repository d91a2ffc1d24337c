/*
 * Builds the text parts of the support ZIP: a recursive key check on the diagnostics JSON, a line
 * for each skipped log file, and the about.txt text. Key and name checks compare ASCII-lower-cased
 * text, so "MyTOKEN" and "my.ToKeN.log" both match.
 */
#include "support/support_zip/bundle_contents.hpp"

#include "core/text.hpp"

namespace zarn::host::support_zip {
namespace {

// Written as about.txt's second line.
constexpr int kProtocol = 3;

// Substring match after lowering: "accessToken" becomes "accesstoken", which contains "token".
bool is_forbidden_key(std::string_view key) {
  const std::string lower = core::ascii_lower(key);
  return lower.find("token") != std::string::npos ||
         lower.find("authorization") != std::string::npos;
}

}  // namespace

// Arrays are checked element by element, and objects key by key with each key checked before its
// member, so a refused parent is reported ahead of its children. Scalars pass.
core::Result<void> check_diagnose_json_keys(const nlohmann::json& value) {
  if (value.is_array()) {
    for (const auto& element : value) {
      if (auto checked = check_diagnose_json_keys(element); !checked) return checked;
    }
  } else if (value.is_object()) {
    // The object keeps its members sorted by key, in byte order.
    for (const auto& [key, member] : value.items()) {
      // Returns at the first forbidden key without looking further.
      if (is_forbidden_key(key)) return core::fail("forbidden diagnose JSON key: " + key);
      if (auto checked = check_diagnose_json_keys(member); !checked) return checked;
    }
  }
  return {};
}

bool name_contains_token(std::string_view name) {
  return core::ascii_lower(name).find("token") != std::string::npos;
}

// system_error appears only in the CouldNotOpen and CouldNotInspect lines.
std::string skip_text(std::string_view name, SkipReason reason, std::string_view system_error) {
  std::string text(name);
  switch (reason) {
    case SkipReason::NameContainsToken:
      return text + ": skipped (name contains token)";
    case SkipReason::CouldNotOpen:
      return text + ": skipped (could not open: " + std::string(system_error) + ")";
    case SkipReason::CouldNotInspect:
      return text + ": skipped (could not inspect: " + std::string(system_error) + ")";
    case SkipReason::SymbolicLink:
      return text + ": skipped (symbolic link)";
    case SkipReason::TooLarge:
      return text + ": skipped (larger than 50 MiB)";
  }
  // Reached only for a value outside the enumerators.
  return text;
}

std::string about_text(const BundleAbout& about, const std::vector<std::string>& skipped) {
  std::string text = "version: " + about.version + "\n";
  text += "protocol: " + std::to_string(kProtocol) + "\n";
  // A nullopt build reads "unavailable".
  text += "windows build: " + about.windows_build.value_or("unavailable") + "\n";
  text += "local time: " + about.local_time + "\n";
  text += "UTC time: " + about.utc_time + "\n";
  // The section, with a blank line before it and "- " before each entry, appears only when
  // something was skipped.
  if (!skipped.empty()) {
    text += "\nskipped files:\n";
    for (const auto& line : skipped) text += "- " + line + "\n";
  }
  return text;
}

}  // namespace zarn::host::support_zip
