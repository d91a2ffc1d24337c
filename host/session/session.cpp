/*
 * Builds the session from its services and parses the no-audio fallback setting from the
 * environment. It also forwards tray status on the loop thread.
 */
#include "host/session/session.hpp"

#include <limits>

#include "platform/api/env.hpp"

namespace zarn::host {

std::uint64_t no_audio_fallback_seconds(const std::optional<std::string>& value) {
  if (!value) return kDefaultNoAudioFallbackSeconds;
  std::string_view text = *value;
  // One leading plus is accepted; "+" alone leaves empty text and gives the default.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefaultNoAudioFallbackSeconds;
  std::uint64_t seconds = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return kDefaultNoAudioFallbackSeconds;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects the digit that would overflow: seconds * 10 + digit must not exceed the maximum, and
    // the check uses division so it cannot overflow itself.
    if (seconds > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return kDefaultNoAudioFallbackSeconds;
    }
    seconds = seconds * 10 + digit;
  }
  // Zero is treated as unset: "0" and "000" give the default, as do missing, non-numeric or
  // overflowing values, while "+45" gives 45.
  return seconds == 0 ? kDefaultNoAudioFallbackSeconds : seconds;
}

Session build_session(ApiHostAllowlist allowlist, std::shared_ptr<CaptureServices> sources,
                      std::shared_ptr<HostIo> host_io, StdinReceiver stdin_events, SessionEnv env) {
  // Bound before env is moved into the session; the Waker built at the end uses it.
  const runtime::Clock& clock = *env.clock;
  Session session;
  session.allowlist = std::move(allowlist);
  session.sources = std::move(sources);
  session.host_io = std::move(host_io);
  session.stdin_events = std::move(stdin_events);
  session.no_audio_fallback_s =
      no_audio_fallback_seconds(platform::env_text(kNoAudioFallbackVariable));
  session.env = std::move(env);
  session.waker = runtime::Waker(clock);
  return session;
}

void offer_tray_status(Session& session, TrayStatus status) {
  // Checks that the caller is on the loop thread; without a tray the offer is skipped.
  session.loop_thread.check();
  if (session.tray) session.tray->offer(status);
}

}  // namespace zarn::host
