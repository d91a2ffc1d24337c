#include "support/diagnose/proxy_section.hpp"

#include "core/text.hpp"
#include "platform/api/hresult.hpp"

namespace zarn::host::diagnose {
namespace {

// HRESULT_FROM_WIN32.
[[nodiscard]] platform::HResult hresult_from_win32(std::uint32_t code) {
  return platform::HResult{0x8007'0000u | (code & 0xFFFFu)};
}

nlohmann::json optional_text(const std::optional<std::u16string>& text) {
  std::optional<std::string> converted = settings_text(text);
  return converted ? nlohmann::json(std::move(*converted)) : nlohmann::json(nullptr);
}

}  // namespace

std::optional<std::string> settings_text(const std::optional<std::u16string>& text) {
  if (!text) return std::nullopt;
  return core::utf16_to_utf8(*text);
}

nlohmann::json proxy_section_from(
    const std::expected<platform::WinHttpIeProxyConfig, platform::OsError>& settings) {
  nlohmann::json section = nlohmann::json::object();
  section["client_honors_proxy"] = true;
  section["note"] = kProxyNote;
  if (!settings) {
    section["auto_detect"] = nullptr;
    section["bypass"] = nullptr;
    section["pac_url"] = nullptr;
    section["proxy"] = nullptr;
    section["error"] = platform::hresult_error(hresult_from_win32(settings.error().code)).message();
    return section;
  }
  section["auto_detect"] = settings->auto_detect;
  section["bypass"] = optional_text(settings->proxy_bypass);
  section["pac_url"] = optional_text(settings->auto_config_url);
  section["proxy"] = optional_text(settings->proxy);
  section["error"] = nullptr;
  return section;
}

nlohmann::json report_proxy_settings() {
  return proxy_section_from(platform::winhttp_get_ie_proxy_config());
}

}  // namespace zarn::host::diagnose
