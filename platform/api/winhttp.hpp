#pragma once

// The WinHTTP calls that find the user's proxy: the per-user settings and a WPAD/PAC
// answer for one URL. Texts come back as WinHTTP gave them (UTF-16, possibly not valid),
// already released with GlobalFree; none for a null pointer.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/api/os_error.hpp"

namespace zarn::platform {

// WINHTTP_CURRENT_USER_IE_PROXY_CONFIG.
struct WinHttpIeProxyConfig {
  bool auto_detect = false;
  std::optional<std::u16string> auto_config_url{};
  std::optional<std::u16string> proxy{};
  std::optional<std::u16string> proxy_bypass{};
};

// WinHttpGetIEProxyConfigForCurrentUser.
[[nodiscard]] std::expected<WinHttpIeProxyConfig, OsError> winhttp_get_ie_proxy_config();

inline constexpr std::uint32_t kWinHttpAccessTypeNoProxy = 1;
inline constexpr std::uint32_t kWinHttpAccessTypeNamedProxy = 3;
inline constexpr std::uint32_t kWinHttpAutoProxyAutoDetect = 1;
inline constexpr std::uint32_t kWinHttpAutoProxyConfigUrl = 2;
inline constexpr std::uint32_t kWinHttpAutoDetectDhcpAndDns = 3;  // DHCP | DNS_A

// A WinHTTP session handle (HINTERNET); closed with WinHttpCloseHandle when released,
// a failure of the close ignored.
class WinHttpSession {
 public:
  struct Impl;
  explicit WinHttpSession(std::unique_ptr<Impl> impl);
  WinHttpSession(WinHttpSession&&) noexcept;
  WinHttpSession& operator=(WinHttpSession&&) noexcept;
  ~WinHttpSession();
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// WinHttpOpen with this agent and access type, no proxy name, no bypass list, no flags
// (synchronous).
[[nodiscard]] std::expected<WinHttpSession, OsError> winhttp_open(const std::string& agent,
                                                                  std::uint32_t access_type);

// WINHTTP_AUTOPROXY_OPTIONS (no reserved fields).
struct WinHttpAutoProxyOptions {
  std::uint32_t flags = 0;
  std::uint32_t auto_detect_flags = 0;
  std::optional<std::string> auto_config_url{};
  bool auto_logon_if_challenged = false;
};

// WINHTTP_PROXY_INFO.
struct WinHttpProxyInfo {
  std::uint32_t access_type = 0;
  std::optional<std::u16string> proxy{};
  std::optional<std::u16string> proxy_bypass{};
};

// WinHttpGetProxyForUrl.
[[nodiscard]] std::expected<WinHttpProxyInfo, OsError> winhttp_get_proxy_for_url(
    const WinHttpSession& session, const std::string& url, const WinHttpAutoProxyOptions& options);

}  // namespace zarn::platform
