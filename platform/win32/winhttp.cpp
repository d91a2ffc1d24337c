/*
 * Wraps WinHTTP proxy discovery: reading the current user's Internet Explorer proxy settings,
 * opening a session, and asking which proxy serves a URL. Text goes in as UTF-8 and is converted
 * to UTF-16. Strings that WinHTTP allocates come back as optional UTF-16 copies, each freed right
 * after it is copied. The session owns its handle through Impl, which closes it on destruction, so
 * winhttp_get_proxy_for_url needs a session from winhttp_open that is still alive.
 */
#include "platform/api/winhttp.hpp"
#include "platform/api/pimpl.hpp"

#include <windows.h>
// windows.h first: winhttp.h needs its types.
#include <winhttp.h>

#include "platform/win32/wide.hpp"

namespace zarn::platform {
namespace {

[[nodiscard]] OsError last_error() {
  return OsError{::GetLastError()};
}

// Copies a WinHTTP string and releases it (a failure of GlobalFree is ignored).
std::optional<std::u16string> take_string(LPWSTR text) {
  // A null string from WinHTTP becomes an absent value, not an empty one.
  if (text == nullptr) return std::nullopt;
  std::u16string copy(win32::as_utf16(std::wstring_view(text)));
  ::GlobalFree(text);
  return copy;
}

}  // namespace

// Not copyable, so exactly one owner closes the handle.
struct WinHttpSession::Impl {
  HINTERNET handle = nullptr;
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (handle != nullptr) ::WinHttpCloseHandle(handle);
  }
};

ZARN_DEFINE_PLATFORM_HANDLE(WinHttpSession);

std::expected<WinHttpIeProxyConfig, OsError> winhttp_get_ie_proxy_config() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG raw{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&raw)) return std::unexpected(last_error());
  WinHttpIeProxyConfig config;
  config.auto_detect = raw.fAutoDetect != FALSE;
  config.auto_config_url = take_string(raw.lpszAutoConfigUrl);
  config.proxy = take_string(raw.lpszProxy);
  config.proxy_bypass = take_string(raw.lpszProxyBypass);
  return config;
}

std::expected<WinHttpSession, OsError> winhttp_open(const std::string& agent,
                                                    std::uint32_t access_type) {
  const std::wstring wide_agent = win32::to_wide(agent);
  HINTERNET handle = ::WinHttpOpen(wide_agent.c_str(), access_type, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0);
  if (handle == nullptr) return std::unexpected(last_error());
  auto impl = std::make_unique<WinHttpSession::Impl>();
  impl->handle = handle;
  return WinHttpSession(std::move(impl));
}

std::expected<WinHttpProxyInfo, OsError> winhttp_get_proxy_for_url(
    const WinHttpSession& session, const std::string& url, const WinHttpAutoProxyOptions& options) {
  const std::wstring wide_url = win32::to_wide(url);
  // Declared outside the branch so that the buffer raw points into outlives the
  // WinHttpGetProxyForUrl call.
  std::wstring wide_config_url;
  WINHTTP_AUTOPROXY_OPTIONS raw{};
  raw.dwFlags = options.flags;
  raw.dwAutoDetectFlags = options.auto_detect_flags;
  if (options.auto_config_url) {
    wide_config_url = win32::to_wide(*options.auto_config_url);
    raw.lpszAutoConfigUrl = wide_config_url.c_str();
  }
  raw.fAutoLogonIfChallenged = options.auto_logon_if_challenged ? TRUE : FALSE;
  WINHTTP_PROXY_INFO info{};
  if (!::WinHttpGetProxyForUrl(session.impl().handle, wide_url.c_str(), &raw, &info)) {
    return std::unexpected(last_error());
  }
  WinHttpProxyInfo answer;
  answer.access_type = info.dwAccessType;
  answer.proxy = take_string(info.lpszProxy);
  answer.proxy_bypass = take_string(info.lpszProxyBypass);
  return answer;
}

}  // namespace zarn::platform
