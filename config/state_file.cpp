/*
 * Reads and writes the small JSON record of the last admitted connection and the members carried
 * over with it. parse_state walks the object with a streaming reader, refusing duplicates of known
 * members and skipping unknown ones, and serialize_state writes the known members back. load_state
 * turns any read or parse failure into an empty record. save_state replaces the file through a
 * flushed temporary and a rename, and the connection functions load, change and save the record in
 * that order.
 */
#include "config/state_file.hpp"

#include <algorithm>
#include <span>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "core/utc_time.hpp"
#include "platform/api/env.hpp"
#include "platform/api/file.hpp"
#include "platform/api/process.hpp"

namespace zarn::host {

namespace {

using core::JsonKind;
using core::JsonReader;

// Far more than the few short members this program writes. Only a regular file is read:
// a FIFO or device at the name must not hold up the reader.
constexpr std::size_t kMaxStateFileBytes = 1'048'576;

// One known member: its key and where its value goes.
template <class Fn>
[[nodiscard]] core::Result<void> for_each_member(JsonReader& reader, Fn&& on_member) {
  // An empty optional key means the object has closed; an error from begin_object, next_key or the
  // callback ends the walk at once.
  if (auto begun = reader.begin_object(); !begun) return std::unexpected(begun.error().to_error());
  while (true) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(key.error().to_error());
    if (!*key) return {};
    if (auto handled = on_member(**key); !handled) return handled;
  }
}

[[nodiscard]] core::Result<void> read_optional_text(JsonReader& reader,
                                                    std::optional<std::string>& slot) {
  auto kind = reader.peek();
  if (!kind) return std::unexpected(kind.error().to_error());
  // Null is read and counted as absent, so a later serialize_state leaves the member out.
  if (*kind == JsonKind::Null) {
    (void)reader.read_null();
    slot.reset();
    return {};
  }
  auto text = reader.read_string();
  if (!text) return std::unexpected(text.error().to_error());
  slot = std::move(*text);
  return {};
}

[[nodiscard]] core::Result<void> read_optional_uuid(JsonReader& reader,
                                                    std::optional<core::Uuid>& slot) {
  std::optional<std::string> text;
  // A null UUID member is absent too; a string that Uuid::parse refuses fails the whole parse with
  // the parser's error.
  if (auto read = read_optional_text(reader, text); !read) return read;
  if (!text) {
    slot.reset();
    return {};
  }
  auto uuid = core::Uuid::parse(*text);
  if (!uuid) return std::unexpected(std::move(uuid.error()));
  slot = *uuid;
  return {};
}

void write_member(core::JsonWriter& writer, std::string_view key,
                  const std::optional<std::string>& value) {
  // Absent members are left out rather than written as null.
  if (value) writer.key(key).string(*value);
}

std::optional<std::filesystem::path> state_folder() {
  // An empty ZARN_TAVREL_STATE_DIR falls through to LOCALAPPDATA, as if it were unset.
  if (auto dir = platform::env_var("ZARN_TAVREL_STATE_DIR"); dir && !dir->empty()) {
    return dir->path;
  }
  if (auto base = platform::env_var("LOCALAPPDATA")) return base->path / "Zarn Tavrel";
  return std::nullopt;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<std::filesystem::path> state_file_path() {
  auto folder = state_folder();
  if (!folder) return std::nullopt;
  return *folder / "state.json";
}

std::string serialize_state(const StateFile& state) {
  std::string out;
  core::JsonWriter writer(out);
  writer.begin_object();
  write_member(writer, "api_host", state.api_host);
  write_member(writer, "at", state.at);
  write_member(writer, "installed_version", state.installed_version);
  write_member(writer, "mic_device_id", state.mic_device_id);
  write_member(writer, "system_device_id", state.system_device_id);
  if (state.last_session_id) {
    writer.key("last_session_id").string(state.last_session_id->to_string());
  }
  writer.end_object();
  return out;
}

core::Result<StateFile> parse_state(std::string_view text) {
  StateFile state;
  JsonReader reader(text);
  std::vector<std::string> seen;
  auto result = for_each_member(reader, [&](const std::string& key) -> core::Result<void> {
    const bool known = key == "api_host" || key == "at" || key == "installed_version" ||
                       key == "mic_device_id" || key == "system_device_id" ||
                       key == "last_session_id";
    // Unknown members are skipped without a duplicate check, so they may repeat.
    if (!known) {
      auto skipped = reader.skip_value();
      if (!skipped) return std::unexpected(skipped.error().to_error());
      return {};
    }
    // A known member seen twice fails before its second value is read, whatever either value is.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      return core::fail("duplicate field `" + key + "`", core::ErrorKind::InvalidInput);
    }
    seen.push_back(key);
    if (key == "api_host") return read_optional_text(reader, state.api_host);
    if (key == "at") return read_optional_text(reader, state.at);
    if (key == "installed_version") return read_optional_text(reader, state.installed_version);
    if (key == "mic_device_id") return read_optional_text(reader, state.mic_device_id);
    if (key == "system_device_id") return read_optional_text(reader, state.system_device_id);
    // Every other known key has returned above, so this is last_session_id.
    return read_optional_uuid(reader, state.last_session_id);
  });
  if (!result) return std::unexpected(std::move(result.error()));
  // Text after the closing brace, as in "{} {}", fails here.
  if (auto end = reader.expect_end(); !end) return std::unexpected(end.error().to_error());
  return state;
}

StateFile load_state(const std::filesystem::path& path) {
  auto bytes = platform::read_regular_file(path, kMaxStateFileBytes);
  // A missing, oversized or non-regular file and a refused parse all give an empty record, so the
  // next save drops whatever the file held.
  if (!bytes) return {};
  auto state =
      parse_state(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  return state ? *state : StateFile{};
}

core::Result<void> save_state(const std::filesystem::path& path, const StateFile& state) {
  if (path.has_parent_path()) {
    if (auto made = platform::create_directories(path.parent_path()); !made) {
      return std::unexpected(platform::to_error(made.error()));
    }
  }
  auto temporary = path;
  // For "state.json" and process 4242 this gives "state.4242.tmp" in the same folder, so each
  // process writes its own temporary.
  temporary.replace_extension(std::to_string(platform::current_process_id()) + ".tmp");
  const auto text = serialize_state(state);
  if (auto written = platform::write_file_durably(temporary, as_bytes(text)); !written) {
    (void)platform::remove_file(temporary);
    return std::unexpected(platform::to_error(written.error()));
  }
  // The rename is the only step that touches the file itself, so a failure before it leaves the
  // old record in place.
  if (auto renamed = platform::rename_replace(temporary, path); !renamed) {
    (void)platform::remove_file(temporary);
    return std::unexpected(platform::to_error(renamed.error()));
  }
  return {};
}

std::optional<LastSuccessfulConnection> read_last_successful_connection() {
  const auto path = state_file_path();
  if (!path) return std::nullopt;
  auto state = load_state(*path);
  // Both members are needed; a host with no time is no connection.
  if (!state.api_host || !state.at) return std::nullopt;
  return LastSuccessfulConnection{*state.api_host, *state.at};
}

core::Result<void> update_last_successful_connection(std::string_view api_host) {
  const auto path = state_file_path();
  // With no state folder nothing is written, and the update still succeeds.
  if (!path) return {};
  const auto now = core::utc_time_text();
  auto state = load_state(*path);
  // Unknown members were dropped by load_state, so they are not written back.
  state.api_host = std::string(api_host);
  state.at = now;
  return save_state(*path, state);
}

}  // namespace zarn::host
