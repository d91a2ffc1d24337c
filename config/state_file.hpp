#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/uuid.hpp"

namespace zarn::host {

// The record kept in "state.json". The host writes `api_host` and `at` after each
// admitted server socket and carries the other members over as read.
struct StateFile {
  std::optional<std::string> api_host{};
  std::optional<std::string> at{};  // UTC time text of that connection
  std::optional<std::string> installed_version{};
  std::optional<std::string> mic_device_id{};
  std::optional<std::string> system_device_id{};
  std::optional<core::Uuid> last_session_id{};

  bool operator==(const StateFile&) const = default;
};

struct LastSuccessfulConnection {
  std::string api_host;
  std::string at;
};

// ZARN_TAVREL_STATE_DIR (set and not empty), else LOCALAPPDATA\Zarn Tavrel, joined
// with "state.json"; none when neither is set.
std::optional<std::filesystem::path> state_file_path();

// Compact JSON, members in declaration order, absent ones left out.
std::string serialize_state(const StateFile& state);
// Strict: malformed JSON, trailing text, a known member twice, a wrong type or a
// malformed UUID fail; unknown members are ignored and null counts as absent.
[[nodiscard]] core::Result<StateFile> parse_state(std::string_view text);

// The record in the file; a missing, unreadable or malformed file gives an empty one, as
// does anything that is not a regular file of at most 1 MiB.
StateFile load_state(const std::filesystem::path& path);
// Writes "state.<pid>.tmp" beside the file, flushes it to disk and renames it over
// the file in one step; the temporary file is removed when a step fails.
[[nodiscard]] core::Result<void> save_state(const std::filesystem::path& path,
                                            const StateFile& state);

std::optional<LastSuccessfulConnection> read_last_successful_connection();
// Records the host and the current time, keeping the other members as read.
[[nodiscard]] core::Result<void> update_last_successful_connection(std::string_view api_host);

}  // namespace zarn::host
