#pragma once

// The report's "proxy" section: the user's WinHTTP proxy settings as configured.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/api/os_error.hpp"
#include "platform/api/winhttp.hpp"

namespace zarn::host::diagnose {

inline constexpr std::string_view kProxyNote =
    "The tavrel dials through this configuration (WPAD/PAC, then the static proxy and bypass "
    "list); HTTPS_PROXY/NO_PROXY override it. Each reachability entry shows its route.";

// A text from the proxy settings: none for a null pointer or text that is not valid UTF-16.
std::optional<std::string> settings_text(const std::optional<std::u16string>& text);

// The section from the settings call's outcome: all seven members; after a failure
// the four setting members are null and "error" is the HRESULT's text
// ("Access is denied. (0x80070005)").
nlohmann::json proxy_section_from(
    const std::expected<platform::WinHttpIeProxyConfig, platform::OsError>& settings);

// Reads the settings (WinHttpGetIEProxyConfigForCurrentUser). Never fails.
nlohmann::json report_proxy_settings();

}  // namespace zarn::host::diagnose
