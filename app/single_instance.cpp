/*
 * Names the single-instance mutex after the logon SID of the process token and reports the result.
 * Any failure to read the SID, a missing or empty SID, or a failure to create the mutex gives
 * Unavailable with an error. A name that already exists gives HeldElsewhere.
 */
#include "app/single_instance.hpp"

#include "core/log.hpp"
#include "platform/api/session_mutex.hpp"

namespace zarn::host {

namespace {

constexpr std::string_view kTarget = "tavrel_host::singleton";

SessionMutex unavailable(core::Error error) {
  return SessionMutex{SessionMutex::Kind::Unavailable, std::move(error)};
}

}  // namespace

SessionMutex acquire_session_mutex() {
  auto sid = platform::query_logon_sid();
  if (!sid) return unavailable(platform::to_error(sid.error()));
  // The query returns an error, no SID or a string, and each case is checked in that order.
  if (!*sid) return unavailable(core::Error("token has no logon SID"));
  if ((*sid)->empty()) return unavailable(core::Error("empty logon SID"));

  const std::string name = std::string(kSessionMutexPrefix) + **sid;
  auto mutex = platform::create_named_mutex(name);
  if (!mutex) return unavailable(platform::to_error(mutex.error()));
  if (mutex->already_existed) {
    ZARN_INFO(kTarget, "another host holds the session mutex", display("mutex", name));
    return SessionMutex{SessionMutex::Kind::HeldElsewhere, std::nullopt};
  }
  return SessionMutex{SessionMutex::Kind::Acquired, std::nullopt};
}

}  // namespace zarn::host
