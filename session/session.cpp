/*
 * Builds the session record from its parts, reading the no-audio fallback setting from the
 * environment once. It also hands tray statuses to the tray cell from the loop thread.
 */
#include "session/session.hpp"

#include "core/text.hpp"
#include "platform/api/env.hpp"

namespace zarn::host {

std::uint64_t no_audio_fallback_seconds(const std::optional<std::string>& value) {
  const std::optional<std::uint64_t> seconds =
      value ? core::parse_decimal<std::uint64_t>(*value) : std::nullopt;
  // Unset, unparsable and zero values give the default. For example, "0007" gives 7 and "0" gives
  // 15.
  return seconds && *seconds != 0 ? *seconds : kDefaultNoAudioFallbackSeconds;
}

Session build_session(ApiHostAllowlist allowlist, std::shared_ptr<CaptureServices> sources,
                      std::shared_ptr<HostIo> host_io, StdinReceiver stdin_events, SessionEnv env) {
  // Bound before env is moved into the record. It refers to the clock env points at, not to env
  // itself.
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
  // Aborts when called from another thread once the record is bound, as the death test shows.
  session.loop_thread.check();
  if (session.tray) session.tray->offer(status);
}

}  // namespace zarn::host
