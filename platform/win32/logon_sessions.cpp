/*
 * Starts a process as the user of another logon session through the Windows terminal-services and
 * user-environment calls. Callers list the sessions, take one session's user token, build that
 * user's environment block from it, then create the process. The token and the environment block
 * sit in handle types whose Impl destructors release them, so each lasts as long as its owner;
 * create_process_as_user only borrows both. Every failure carries the thread's last error code.
 */
#include "platform/api/logon_sessions.hpp"
#include "platform/api/pimpl.hpp"

#include <windows.h>
// windows.h first: these need its types.
#include <userenv.h>
#include <wtsapi32.h>

#include <string>
#include <vector>

#include "platform/win32/wide.hpp"

namespace zarn::platform {
namespace {

// Must run straight after the failing call, before any other API call can overwrite the thread's
// last error.
[[nodiscard]] OsError last_error() {
  return OsError{::GetLastError()};
}

// A writable, NUL-terminated copy (CreateProcessAsUserW may write into the command
// line; the desktop field of STARTUPINFOW is not const).
std::vector<wchar_t> writable(std::wstring_view text) {
  // Copies the characters and appends one NUL, so data() is a C string the callee may write into.
  std::vector<wchar_t> buffer(text.begin(), text.end());
  buffer.push_back(L'\0');
  return buffer;
}

}  // namespace

// Owns the token handle; a null token (never set) is not closed.
struct UserToken::Impl {
  HANDLE token = nullptr;
  ~Impl() {
    if (token != nullptr) ::CloseHandle(token);
  }
};

// Owns the environment block; DestroyEnvironmentBlock runs only if one was set.
struct EnvironmentBlock::Impl {
  void* block = nullptr;
  ~Impl() {
    if (block != nullptr) ::DestroyEnvironmentBlock(block);
  }
};

ZARN_DEFINE_PLATFORM_HANDLE(UserToken);

ZARN_DEFINE_PLATFORM_HANDLE(EnvironmentBlock);

std::expected<std::vector<WtsSession>, OsError> wts_enumerate_sessions() {
  WTS_SESSION_INFOW* info = nullptr;
  DWORD count = 0;
  // Reserved 0 and version 1 are the values the call takes; the array it allocates is freed after
  // copying.
  if (!::WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count)) {
    return std::unexpected(last_error());
  }
  std::vector<WtsSession> sessions;
  sessions.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    WtsSession session;
    session.id = info[i].SessionId;
    // A null station name becomes an engaged empty string, not a missing one.
    session.station_name = info[i].pWinStationName != nullptr
                               ? win32::from_wide(info[i].pWinStationName)
                               : std::optional<std::string>(std::string());
    session.state = static_cast<std::uint32_t>(info[i].State);
    sessions.push_back(std::move(session));
  }
  ::WTSFreeMemory(info);
  return sessions;
}

// On failure no token exists, so nothing needs closing; on success the handle passes to the Impl
// that closes it.
std::expected<UserToken, OsError> wts_query_user_token(std::uint32_t session_id) {
  HANDLE token = nullptr;
  if (!::WTSQueryUserToken(session_id, &token)) return std::unexpected(last_error());
  auto impl = std::make_unique<UserToken::Impl>();
  impl->token = token;
  return UserToken(std::move(impl));
}

std::expected<EnvironmentBlock, OsError> create_environment_block(const UserToken& token,
                                                                  bool inherit) {
  void* block = nullptr;
  // inherit chooses whether the current process's environment is merged into the user's block.
  if (!::CreateEnvironmentBlock(&block, token.impl().token, inherit ? TRUE : FALSE)) {
    return std::unexpected(last_error());
  }
  auto impl = std::make_unique<EnvironmentBlock::Impl>();
  impl->block = block;
  return EnvironmentBlock(std::move(impl));
}

std::expected<std::uint32_t, OsError> create_process_as_user(const UserToken& token,
                                                             const EnvironmentBlock& environment,
                                                             const ProcessAsUser& request) {
  // Local wide copies keep c_str() valid for the whole CreateProcessAsUserW call.
  const std::wstring application = request.application.native();
  auto command_line = writable(request.command_line);
  const std::wstring current_directory = request.current_directory.native();
  auto desktop = writable(win32::to_wide(request.desktop));

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.lpDesktop = desktop.data();
  PROCESS_INFORMATION process{};
  // Handles are not inherited; request.creation_flags is passed unchanged, so the caller supplies
  // any flag the environment block's format calls for.
  if (!::CreateProcessAsUserW(token.impl().token, application.c_str(), command_line.data(), nullptr,
                              nullptr, FALSE, request.creation_flags, environment.impl().block,
                              current_directory.c_str(), &startup, &process)) {
    return std::unexpected(last_error());
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  // Both handles are closed, so the caller gets only the id, with nothing to wait on; the child
  // keeps running regardless.
  return static_cast<std::uint32_t>(process.dwProcessId);
}

}  // namespace zarn::platform
