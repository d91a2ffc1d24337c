/*
 * Simulates the calls that list logon sessions, take a user token for one, build its environment
 * block and start a process with both, all read from the process-wide simulated machine. Each call
 * first goes through sim::enter_call, so a failure injected by a test comes before any lookup.
 * Tokens and environment blocks carry only the session id they were made for, and
 * create_process_as_user checks that the two agree before it follows that session's SimLaunch
 * settings. Every create_process_as_user call is recorded once entered, whatever its outcome.
 */
#include "platform/api/logon_sessions.hpp"
#include "platform/api/pimpl.hpp"

#include "platform/sim/machine.hpp"

namespace zarn::platform {
namespace {

// A linear search by id. If the file repeats an id, the first session with it wins. Null means no
// such session.
const sim::SimWtsSession* find_session(const sim::Machine& machine, std::uint32_t id) {
  for (const auto& session : machine.wts_sessions) {
    if (session.id == id) return &session;
  }
  return nullptr;
}

// The same code the parser gives a session that has no launch member.
constexpr std::uint32_t kErrorNoToken = 1008;

}  // namespace

// Both simulated handles count themselves so that tests can see every one released.
struct UserToken::Impl {
  // Construction and destruction each move the open handle count by one. A token that is never
  // released leaves open_wts_handles() above zero.
  explicit Impl(std::uint32_t session) : session_id(session) { sim::adjust_open_wts_handles(1); }
  ~Impl() { sim::adjust_open_wts_handles(-1); }
  // Copying is deleted, so each handle is counted and uncounted exactly once.
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  std::uint32_t session_id;
};

struct EnvironmentBlock::Impl {
  explicit Impl(std::uint32_t session) : session_id(session) { sim::adjust_open_wts_handles(1); }
  ~Impl() { sim::adjust_open_wts_handles(-1); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  std::uint32_t session_id;
};

ZARN_DEFINE_PLATFORM_HANDLE(UserToken);

ZARN_DEFINE_PLATFORM_HANDLE(EnvironmentBlock);

// An injected fault replaces the whole result. Otherwise every session of the current machine is
// copied in file order, with its station as it stands.
std::expected<std::vector<WtsSession>, OsError> wts_enumerate_sessions() {
  if (auto injected = sim::enter_call(sim::Call::WtsEnumerateSessions)) {
    return std::unexpected(*injected);
  }
  std::vector<WtsSession> sessions;
  for (const auto& session : sim::machine()->wts_sessions) {
    sessions.push_back(WtsSession{session.id, session.station, session.state});
  }
  return sessions;
}

// The checks run in this order: injected fault, unknown session (1008), then the session's own
// failure at this stage. For example, a session without a launch member fails here with 1008.
std::expected<UserToken, OsError> wts_query_user_token(std::uint32_t session_id) {
  if (auto injected = sim::enter_call(sim::Call::WtsQueryUserToken)) {
    return std::unexpected(*injected);
  }
  // The shared pointer keeps this machine alive for the call even if a test replaces it meanwhile.
  const auto machine = sim::machine();
  const auto* session = find_session(*machine, session_id);
  if (session == nullptr) return std::unexpected(OsError{kErrorNoToken});
  if (session->launch.fail == sim::SimLaunch::Stage::QueryUserToken) {
    return std::unexpected(OsError{session->launch.error});
  }
  return UserToken(std::make_unique<UserToken::Impl>(session_id));
}

std::expected<EnvironmentBlock, OsError> create_environment_block(const UserToken& token,
                                                                  bool /*inherit*/) {
  if (auto injected = sim::enter_call(sim::Call::CreateEnvironmentBlock)) {
    return std::unexpected(*injected);
  }
  const std::uint32_t session_id = token.impl().session_id;
  const auto machine = sim::machine();
  const auto* session = find_session(*machine, session_id);
  // A session missing from the current machine is not an error here, for example after the machine
  // was replaced. Only a configured failure at this stage is checked.
  if (session != nullptr && session->launch.fail == sim::SimLaunch::Stage::EnvironmentBlock) {
    return std::unexpected(OsError{session->launch.error});
  }
  return EnvironmentBlock(std::make_unique<EnvironmentBlock::Impl>(session_id));
}

std::expected<std::uint32_t, OsError> create_process_as_user(const UserToken& token,
                                                             const EnvironmentBlock& environment,
                                                             const ProcessAsUser& request) {
  // The record is filled before any check, so failed calls are logged with the same request
  // details. finish sets exactly one of pid and error.
  sim::LaunchRecord record{token.impl().session_id,
                           request.application,
                           request.command_line,
                           request.current_directory,
                           request.desktop,
                           request.creation_flags,
                           std::nullopt,
                           std::nullopt};
  const auto finish = [&](std::expected<std::uint32_t, OsError> result) {
    if (result) {
      record.pid = *result;
    } else {
      record.error = result.error().code;
    }
    sim::record_launch(record);
    return result;
  };

  if (auto injected = sim::enter_call(sim::Call::CreateProcessAsUser)) {
    return finish(std::unexpected(*injected));
  }
  // A block made for another session is rejected with 87 before the session is looked up.
  if (environment.impl().session_id != token.impl().session_id) {
    return finish(std::unexpected(OsError{87}));  // ERROR_INVALID_PARAMETER
  }
  const auto machine = sim::machine();
  const auto* session = find_session(*machine, token.impl().session_id);
  // The token's session can be gone from a machine set since the token was made.
  if (session == nullptr) return finish(std::unexpected(OsError{1312}));
  const auto& launch = session->launch;
  // The breakaway error applies only when the flag is requested, and it is checked before the
  // stage failure. For example, with pid 4400 and breakaway_error 5, the call fails with 5 when
  // the flag is set and returns 4400 without it.
  if ((request.creation_flags & kCreateBreakawayFromJob) != 0 && launch.breakaway_error) {
    return finish(std::unexpected(OsError{*launch.breakaway_error}));
  }
  if (launch.fail == sim::SimLaunch::Stage::CreateProcess) {
    return finish(std::unexpected(OsError{launch.error}));
  }
  return finish(launch.pid);
}

}  // namespace zarn::platform
