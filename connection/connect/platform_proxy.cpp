/*
 * Turns the user's Windows Internet settings into a route for one host. platform_proxy reads the
 * settings once and converts each text with take_winhttp_string. When automatic detection or a
 * configuration script is set, it asks WinHTTP for a WPAD/PAC answer through a temporary session.
 * Any answer, proxy or direct, decides the route. A failed session or answer leaves the static
 * proxy and bypass list to decide.
 */
#include "connection/connect/platform_proxy.hpp"

#include "connection/connect/winhttp_list.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/api/winhttp.hpp"

namespace zarn::host::connect {
namespace {

constexpr auto kTarget = "tavrel_host::connect::platform";
constexpr auto kAgent = "ZarnTavrel/0.5.0";

// The settings after take_winhttp_string, so an absent, invalid or blank text is already nullopt
// here.
struct UserSettings {
  bool auto_detect = false;
  std::optional<std::string> auto_config_url;
  std::optional<std::string> proxy;
  std::optional<std::string> bypass;
};

// A proxy list with no usable HTTPS entry gives a direct route.
ConnectRoute route_from_pick(std::optional<ProxyEndpoint> picked) {
  if (picked) return ConnectRoute{std::move(*picked)};
  return DirectRoute{};
}

// Both flags are set when detection and a script URL are both present, and logon when challenged
// is always requested.
platform::WinHttpAutoProxyOptions auto_proxy_options(const UserSettings& settings) {
  platform::WinHttpAutoProxyOptions options;
  if (settings.auto_detect) {
    options.flags |= platform::kWinHttpAutoProxyAutoDetect;
    options.auto_detect_flags = platform::kWinHttpAutoDetectDhcpAndDns;
  }
  if (settings.auto_config_url) {
    options.flags |= platform::kWinHttpAutoProxyConfigUrl;
    options.auto_config_url = settings.auto_config_url;
  }
  options.auto_logon_if_challenged = true;
  return options;
}

// The WPAD/PAC answer for the host, or none when there is none and the static settings
// decide.
std::optional<ConnectRoute> automatic_proxy(const UserSettings& settings, std::string_view host) {
  // A failed open returns without logging, so the static settings decide.
  const auto session = platform::winhttp_open(kAgent, platform::kWinHttpAccessTypeNoProxy);
  if (!session) return std::nullopt;
  const std::string url = "https://" + std::string(host) + "/";
  const auto answer =
      platform::winhttp_get_proxy_for_url(*session, url, auto_proxy_options(settings));
  if (!answer) {
    ZARN_INFO(kTarget, "no WPAD/PAC answer; using the static proxy setting",
              display("error", platform::to_error(answer.error())));
    return std::nullopt;
  }
  const auto proxy_list = take_winhttp_string(answer->proxy);
  if (answer->access_type == platform::kWinHttpAccessTypeNamedProxy && proxy_list) {
    return route_from_pick(pick_https_proxy(*proxy_list));
  }
  // Any other successful answer gives a direct route and overrides a static proxy. This includes a
  // named proxy whose list is blank.
  return DirectRoute{};
}

ConnectRoute static_proxy(const UserSettings& settings, std::string_view host) {
  if (!settings.proxy) return DirectRoute{};
  // A host that matches the bypass list skips the proxy even when one is set.
  if (settings.bypass && bypass_list_matches(*settings.bypass, host)) return DirectRoute{};
  return route_from_pick(pick_https_proxy(*settings.proxy));
}

}  // namespace

std::optional<std::string> take_winhttp_string(const std::optional<std::u16string>& text) {
  if (!text) return std::nullopt;
  auto converted = core::utf16_to_utf8(*text);
  if (!converted || core::trim(*converted).empty()) return std::nullopt;
  return converted;
}

ConnectRoute platform_proxy(std::string_view host) {
  const auto config = platform::winhttp_get_ie_proxy_config();
  if (!config) {
    ZARN_WARN(kTarget, "proxy settings unreadable; connecting directly",
              display("error", platform::to_error(config.error())));
    return DirectRoute{};
  }
  const UserSettings settings{config->auto_detect, take_winhttp_string(config->auto_config_url),
                              take_winhttp_string(config->proxy),
                              take_winhttp_string(config->proxy_bypass)};
  // A blank script URL was already turned into nullopt, so it starts no automatic request.
  if (settings.auto_detect || settings.auto_config_url) {
    if (auto route = automatic_proxy(settings, host)) return std::move(*route);
  }
  return static_proxy(settings, host);
}

}  // namespace zarn::host::connect
