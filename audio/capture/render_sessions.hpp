#pragma once

// The portable rules of the render-session inventory: which collected sessions are kept and in
// what order, which endpoints are active, which session belongs to the softphone, and which
// endpoint counts as the default render endpoint. The collector that asks the platform for the
// sessions lives elsewhere; everything here is a pure function of its inputs.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::audio {

struct RenderSession {
  std::uint32_t pid = 0;      // never 0 in a list
  std::string image_path;     // full path of the process's executable; empty when unreadable
  std::string endpoint_id;    // the render endpoint carrying the session
  std::string endpoint_name;  // its friendly name, possibly empty
  bool operator==(const RenderSession&) const = default;
};

// The platform's session states, with the platform's numeric values.
enum class SessionState : std::uint8_t { Inactive = 0, Active = 1, Expired = 2 };

// A session as the collector found it, before its state is dropped.
struct CollectedSession {
  RenderSession session;
  SessionState state = SessionState::Inactive;
  bool operator==(const CollectedSession&) const = default;
};

// Executable names of the softphone, in any letter case.
inline constexpr std::array<std::string_view, 3> kSoftphoneImageNames = {
    "tamselsoftphone.exe", "tamsel.softphone.exe", "softphone.exe"};

// Whether the collector keeps a session: not when its pid is 0 (the system sounds session) and
// not when it has expired.
bool keep_session(std::uint32_t pid, SessionState state);

// The sessions reordered so that every Active one comes first; the order within the Active
// group and within the rest is kept (a stable partition). It does not filter: the collector has
// already dropped what `keep_session` refuses.
std::vector<CollectedSession> order_active_first(std::vector<CollectedSession> sessions);

// The records without their states, in the same order.
std::vector<RenderSession> without_state(const std::vector<CollectedSession>& sessions);

// The endpoint ids of the Active sessions, in ascending byte order, each once.
std::vector<std::string> active_endpoint_ids(const std::vector<CollectedSession>& sessions);

// The last component of an executable path: the text after the last '\\' or '/', or the whole
// path when it has neither. Empty when the path is empty or ends in a separator.
std::string_view image_file_name(std::string_view path);

// The first session, in list order, whose image file name equals one of `names` once both are
// lower-cased with `core::unicode_lower`; sessions whose file name is empty never match. The order
// of `names` plays no part.
std::optional<RenderSession> match_softphone_session(std::span<const RenderSession> sessions,
                                                     std::span<const std::string_view> names);

// The endpoint to treat as the default render endpoint, from the console and communications
// defaults (either may be missing) and the ids of the endpoints with an Active session. The
// first rule that applies wins:
//   neither default                          -> none
//   only the console default                 -> console
//   only the communications default          -> communications
//   both the same                            -> that id
//   console active, communications not       -> console
//   anything else                            -> communications
// Ids are compared byte for byte.
std::optional<std::string> choose_default_render_endpoint(
    const std::optional<std::string>& console_default,
    const std::optional<std::string>& comms_default, std::span<const std::string> active);

}  // namespace zarn::audio
