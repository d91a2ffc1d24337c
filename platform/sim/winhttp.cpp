/*
 * Simulates the WinHTTP proxy calls from the machine description that sim::machine() returns, so
 * code above the platform layer can be tested without WinHTTP. Each call first asks
 * sim::enter_call whether a failure was injected for it and, if so, returns that error before
 * reading the machine. winhttp_get_proxy_for_url records its request even before that check. A
 * session carries only the agent and access type given to winhttp_open, and its Impl keeps a count
 * of open sessions up to date.
 */
#include "platform/api/winhttp.hpp"
#include "platform/api/pimpl.hpp"

#include "platform/sim/machine.hpp"

namespace zarn::platform {
namespace {

constexpr std::uint32_t kErrorAutodetectionFailed = 12180;  // ERROR_WINHTTP_AUTODETECTION_FAILED

}  // namespace

// Counts itself so that tests can see every session closed.
struct WinHttpSession::Impl {
  // Construction counts the session as open and the destructor takes it back; copying is deleted
  // so that each increment has exactly one matching decrement.
  Impl(std::string agent_text, std::uint32_t access)
      : agent(std::move(agent_text)), access_type(access) {
    sim::adjust_open_winhttp_sessions(1);
  }
  ~Impl() { sim::adjust_open_winhttp_sessions(-1); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  std::string agent;
  std::uint32_t access_type;
};

ZARN_DEFINE_PLATFORM_HANDLE(WinHttpSession);

std::expected<WinHttpIeProxyConfig, OsError> winhttp_get_ie_proxy_config() {
  if (auto injected = sim::enter_call(sim::Call::WinHttpGetIeProxyConfig)) {
    return std::unexpected(*injected);
  }
  const auto machine = sim::machine();
  // A machine with no proxy member gives an empty configuration rather than an error: auto_detect
  // is false and every text is absent.
  if (!machine->proxy) return WinHttpIeProxyConfig{};
  const auto& settings = machine->proxy->settings;
  if (settings.error) return std::unexpected(OsError{*settings.error});
  return WinHttpIeProxyConfig{settings.auto_detect, settings.auto_config_url, settings.proxy,
                              settings.bypass};
}

std::expected<WinHttpSession, OsError> winhttp_open(const std::string& agent,
                                                    std::uint32_t access_type) {
  if (auto injected = sim::enter_call(sim::Call::WinHttpOpen)) return std::unexpected(*injected);
  const auto machine = sim::machine();
  if (machine->proxy && machine->proxy->open_error) {
    return std::unexpected(OsError{*machine->proxy->open_error});
  }
  return WinHttpSession(std::make_unique<WinHttpSession::Impl>(agent, access_type));
}

std::expected<WinHttpProxyInfo, OsError> winhttp_get_proxy_for_url(
    const WinHttpSession& session, const std::string& url, const WinHttpAutoProxyOptions& options) {
  // The request is recorded before the injected-failure check, so a call failed by sim::fail_next
  // is still counted.
  sim::record_proxy_request(sim::ProxyRequestRecord{
      session.impl().agent, session.impl().access_type, url, options.flags,
      options.auto_detect_flags, options.auto_config_url, options.auto_logon_if_challenged});
  if (auto injected = sim::enter_call(sim::Call::WinHttpGetProxyForUrl)) {
    return std::unexpected(*injected);
  }
  const auto machine = sim::machine();
  if (!machine->proxy) return std::unexpected(OsError{kErrorAutodetectionFailed});
  const auto found = machine->proxy->answers.find(url);
  if (found == machine->proxy->answers.end()) {
    return std::unexpected(OsError{kErrorAutodetectionFailed});
  }
  const sim::SimProxyAnswer& answer = found->second;
  if (answer.error) return std::unexpected(OsError{*answer.error});
  return WinHttpProxyInfo{answer.access_type, answer.proxy, answer.bypass};
}

}  // namespace zarn::platform
