#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/allowlist.hpp"

namespace zarn::host {

// The web origins of the application's pages: trimmed patterns, case kept.
struct AllowedOrigins {
  std::vector<std::string> patterns;
  AllowlistSource source = AllowlistSource::Default;
};

// The packaged preview wildcard; only this exact pattern text is interpreted as one.
inline constexpr std::string_view kPreviewWildcard = "https://*.preview.tavrel.example";
inline constexpr std::string_view kPreviewSuffix = ".preview.tavrel.example";

// The packaged default origins, as one comma-separated text.
extern const std::string_view kDefaultOrigins;

// ZARN_TAVREL_ORIGINS, else the "Origins" registry value, else the default. Never fails.
AllowedOrigins load_allowed_origins();

// Whether the patterns admit the origin (byte for byte, case-sensitive).
bool origin_allowed(const std::vector<std::string>& patterns, std::string_view origin);

}  // namespace zarn::host
