/*
 * Pure rules behind the render-session inventory, holding no state. When chained as keep_session,
 * order_active_first, without_state and then match_softphone_session, an Active session of the
 * softphone is found before an inactive one of the same process. active_endpoint_ids turns the
 * same collected list into the sorted, duplicate-free ids that choose_default_render_endpoint
 * takes as `active`.
 */
#include "audio/capture/render_sessions.hpp"

#include <algorithm>

#include "core/unicode_case.hpp"

namespace zarn::audio {
namespace {

// Linear scan with exact byte equality, so ids that differ only in letter case never match.
bool contains(std::span<const std::string> ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

bool keep_session(std::uint32_t pid, SessionState state) {
  return pid != 0 && state != SessionState::Expired;
}

std::vector<CollectedSession> order_active_first(std::vector<CollectedSession> sessions) {
  std::stable_partition(sessions.begin(), sessions.end(),
                        [](const CollectedSession& s) { return s.state == SessionState::Active; });
  return sessions;
}

std::vector<RenderSession> without_state(const std::vector<CollectedSession>& sessions) {
  std::vector<RenderSession> out;
  out.reserve(sessions.size());
  for (const CollectedSession& s : sessions) out.push_back(s.session);
  return out;
}

std::vector<std::string> active_endpoint_ids(const std::vector<CollectedSession>& sessions) {
  std::vector<std::string> ids;
  for (const CollectedSession& s : sessions) {
    if (s.state == SessionState::Active) ids.push_back(s.session.endpoint_id);
  }
  // std::string compares its chars as unsigned bytes (char_traits<char>::lt), so this is byte
  // order even where char is signed.
  std::sort(ids.begin(), ids.end());
  // std::unique removes only adjacent repeats, which is why the sort has to run first.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::string_view image_file_name(std::string_view path) {
  // Either separator counts, so a mixed path such as C:/a\b/x.exe gives x.exe.
  const std::size_t separator = path.find_last_of("\\/");
  if (separator == std::string_view::npos) return path;
  // When the separator is the last character, separator + 1 equals the size and the result is
  // empty.
  return path.substr(separator + 1);
}

std::optional<RenderSession> match_softphone_session(std::span<const RenderSession> sessions,
                                                     std::span<const std::string_view> names) {
  std::vector<std::string> lowered_names;
  lowered_names.reserve(names.size());
  for (const std::string_view name : names) lowered_names.push_back(core::unicode_lower(name));

  for (const RenderSession& session : sessions) {
    const std::string_view file_name = image_file_name(session.image_path);
    // Skipping empty file names keeps an empty entry in `names` from matching paths that are empty
    // or end in a separator.
    if (file_name.empty()) continue;
    const std::string lowered = core::unicode_lower(file_name);
    if (std::find(lowered_names.begin(), lowered_names.end(), lowered) != lowered_names.end()) {
      return session;
    }
  }
  return std::nullopt;
}

std::optional<std::string> choose_default_render_endpoint(
    const std::optional<std::string>& console_default,
    const std::optional<std::string>& comms_default, std::span<const std::string> active) {
  if (!console_default) return comms_default;
  if (!comms_default) return console_default;
  if (*console_default == *comms_default) return console_default;
  // Example: console ep-a, comms ep-b, active {ep-a} gives ep-a; with both active or neither
  // active, the communications default is returned below.
  if (contains(active, *console_default) && !contains(active, *comms_default)) {
    return console_default;
  }
  return comms_default;
}

}  // namespace zarn::audio
