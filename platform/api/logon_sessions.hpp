#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/api/os_error.hpp"

namespace zarn::platform {

// One terminal-services session as WTSEnumerateSessionsW lists it.
struct WtsSession {
  std::uint32_t id = 0;
  std::optional<std::string> station_name;  // none when the name is not valid UTF-16
  std::uint32_t state = 0;                  // WTS_CONNECTSTATE_CLASS as the platform gave it
};

// WTSEnumerateSessionsW on the current server (reserved 0, version 1), in its order.
[[nodiscard]] std::expected<std::vector<WtsSession>, OsError> wts_enumerate_sessions();

// A user's primary token (WTSQueryUserToken); closed when released.
class UserToken {
 public:
  struct Impl;
  explicit UserToken(std::unique_ptr<Impl> impl);
  UserToken(UserToken&&) noexcept;
  UserToken& operator=(UserToken&&) noexcept;
  ~UserToken();
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A user's environment (CreateEnvironmentBlock); destroyed when released.
class EnvironmentBlock {
 public:
  struct Impl;
  explicit EnvironmentBlock(std::unique_ptr<Impl> impl);
  EnvironmentBlock(EnvironmentBlock&&) noexcept;
  EnvironmentBlock& operator=(EnvironmentBlock&&) noexcept;
  ~EnvironmentBlock();
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

[[nodiscard]] std::expected<UserToken, OsError> wts_query_user_token(std::uint32_t session_id);
// `inherit`: whether the caller's own environment is merged in.
[[nodiscard]] std::expected<EnvironmentBlock, OsError> create_environment_block(
    const UserToken& token, bool inherit);

inline constexpr std::uint32_t kCreateUnicodeEnvironment = 0x400;
inline constexpr std::uint32_t kCreateBreakawayFromJob = 0x01000000;

struct ProcessAsUser {
  std::filesystem::path application;
  // In the platform's own characters, so that a path that is not valid Unicode
  // reaches the new process unchanged.
  std::filesystem::path::string_type command_line;
  std::filesystem::path current_directory;
  std::string desktop;  // ASCII: "winsta0\\default"
  std::uint32_t creation_flags = 0;
};

// CreateProcessAsUserW with the request's flags and the environment block, no
// security attributes, no inherited handles and a start-up record that is zero
// except its size and desktop; closes the new process's thread and then its process
// handle and returns its id.
[[nodiscard]] std::expected<std::uint32_t, OsError> create_process_as_user(
    const UserToken& token, const EnvironmentBlock& environment, const ProcessAsUser& request);

}  // namespace zarn::platform
