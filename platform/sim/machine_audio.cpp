// The "audio" member of a machine file (tools/sim-machines/README.md): the endpoints,
// render sessions and processes of a real-time Core Audio world, and what they play.

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/byte_order.hpp"
#include "platform/sim/core_audio.hpp"
#include "platform/sim/machine_json.hpp"
#include "platform/sim/sound.hpp"

namespace zarn::platform::sim::machine_json {
namespace {

// A spelling accepted in the file paired with the number it stands for; the tables below are
// searched by named_or_number.
struct Named {
  std::string_view name;
  std::uint32_t value;
};

// DEVICE_STATE_* values.
constexpr std::array<Named, 4> kDeviceStates = {
    {{"active", kDeviceStateActive}, {"disabled", 0x2}, {"notpresent", 0x4}, {"unplugged", 0x8}}};
constexpr std::array<Named, 3> kSessionStates = {{{"inactive", kAudioSessionStateInactive},
                                                  {"active", kAudioSessionStateActive},
                                                  {"expired", kAudioSessionStateExpired}}};

// A state given by name (one of `names`) or as a number.
template <std::size_t N>
std::uint32_t named_or_number(const json& value, const std::string& where,
                              const std::array<Named, N>& names) {
  // A non-string goes straight to need_u32, so any 32-bit number passes, even one that no name
  // stands for; callers that need a narrower range check it themselves, as default_changed does
  // for roles.
  if (!value.is_string()) return need_u32(value, where);
  for (const Named& named : names) {
    if (named.name == value.get_ref<const std::string&>()) return named.value;
  }
  // The message lists every accepted name, e.g. "must be inactive, active, expired, or a number"
  // for session states.
  std::string list;
  for (const Named& named : names) list += fmt::format("{}, ", named.name);
  bad(where, fmt::format("must be {}or a number", list));
}

// A JSON null gives an empty optional, while a missing member is already refused by required
// before this runs.
std::optional<std::string> string_or_null(const json& value, const std::string& where) {
  if (value.is_null()) return std::nullopt;
  return need_string(value, where);
}

// The channel mask of the usual speaker layout for a channel count.
std::uint32_t channel_mask(std::uint16_t channels) {
  switch (channels) {
    case 1:
      return 0x4;  // front centre
    case 2:
      return 0x3;  // front left and right
    case 4:
      return 0x33;  // quad
    case 6:
      return 0x3F;  // 5.1
    case 8:
      return 0x63F;  // 7.1 surround
    // Counts without a usual layout get their lowest bits set, e.g. 3 channels give 0x7 and 5 give
    // 0x1F; parse_mix_format keeps channels at 1 to 8, so the shift stays within 32 bits.
    default:
      return (1u << channels) - 1;
  }
}

WaveFormatBytes parse_mix_format(const json& entry, const std::string& where) {
  need_object(entry, where);
  expect_only(entry, where, {"channels", "rate", "bits", "float"});
  // Defaults apply member by member, so an empty object gives 2-channel 48000 Hz 32-bit float, and
  // {"float": false} alone gives 32-bit integer PCM.
  std::uint32_t channels = 2;
  std::uint32_t rate = 48000;
  std::uint32_t bits = 32;
  bool is_float = true;
  if (entry.contains("channels"))
    channels = need_u32(entry.at("channels"), member(where, "channels"));
  if (entry.contains("rate")) rate = need_u32(entry.at("rate"), member(where, "rate"));
  if (entry.contains("float")) is_float = need_bool(entry.at("float"), member(where, "float"));
  if (entry.contains("bits")) bits = need_u32(entry.at("bits"), member(where, "bits"));
  if (channels < 1 || channels > 8) bad(member(where, "channels"), "must be 1 to 8");
  if (rate < 8000 || rate > 384000) bad(member(where, "rate"), "must be 8000 to 384000");
  // Float formats are 32-bit only; integer formats allow 16, 24 or 32, so {"float": false, "bits":
  // 8} fails.
  if (is_float && bits != 32) bad(member(where, "bits"), "must be 32 for a float format");
  if (!is_float && bits != 16 && bits != 24 && bits != 32) {
    bad(member(where, "bits"), "must be 16, 24 or 32");
  }
  // The range checks above keep channels and bits small enough for these 16-bit casts to lose
  // nothing.
  const auto bits16 = static_cast<std::uint16_t>(bits);
  WaveFormatBytes format =
      extensible_format(static_cast<std::uint16_t>(channels), rate, bits16, bits16,
                        is_float ? kSubFormatIeeeFloat : kSubFormatPcm);
  // The mask is written into the format bytes after they are built, little-endian at the fixed
  // channel-mask offset.
  core::write_le32(format, kWaveFormatChannelMaskAt,
                   channel_mask(static_cast<std::uint16_t>(channels)));
  return format;
}

// Returns the decoded recording, shared and read-only; a file that cannot be opened or decoded
// raises Bad at `where`.
std::shared_ptr<const SimRecording> read_wav_file(const std::string& path,
                                                  const std::filesystem::path& base_directory,
                                                  const std::string& where) {
  std::filesystem::path file = path;
  // Relative paths resolve against the machine file's directory when one is given; with an empty
  // base they stay relative to the process's working directory.
  if (file.is_relative() && !base_directory.empty()) file = base_directory / file;
  std::ifstream stream(file, std::ios::binary);
  if (!stream) bad(where, fmt::format("cannot open {}", file.string()));
  // The whole file is read into memory first, so read_wav gets one complete byte buffer.
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(stream)),
                                        std::istreambuf_iterator<char>());
  auto recording = read_wav(bytes);
  // A decoding failure is reported with the file's path in front of the decoder's own message.
  if (!recording) bad(where, fmt::format("{} {}", file.string(), recording.error().full()));
  return std::move(*recording);
}

// Gives either a recording read from a WAV file or a tone; a relative wav path is resolved as in
// read_wav_file.
SimSound parse_sound(const json& entry, const std::string& where,
                     const std::filesystem::path& base_directory) {
  need_object(entry, where);
  expect_only(entry, where, {"wav", "tone"});
  // Together with expect_only this demands exactly one of wav or tone: an empty object and one
  // with both are refused.
  if (entry.size() != 1) bad(where, "needs one of wav or tone");
  if (entry.contains("wav")) {
    const std::string at = member(where, "wav");
    return read_wav_file(need_string(entry.at("wav"), at), base_directory, at);
  }
  const std::string at = member(where, "tone");
  const json& tone = need_object(entry.at("tone"), at);
  expect_only(tone, at, {"frequency", "level"});
  SimTone out;
  out.frequency = need_number(required(tone, at, "frequency"), member(at, "frequency"));
  out.level = need_number(required(tone, at, "level"), member(at, "level"));
  // A frequency of 0 or a level of 1.5 is refused here; a level of exactly 0 or 1 passes.
  if (!(out.frequency > 0 && out.frequency <= 100000)) {
    bad(member(at, "frequency"), "must be above 0 and at most 100000");
  }
  if (!(out.level >= 0 && out.level <= 1)) bad(member(at, "level"), "must be 0 to 1");
  return out;
}

DataFlow parse_flow(const json& value, const std::string& where) {
  const std::string& flow = need_string(value, where);
  // Only the exact lowercase words match; "Render" is refused.
  if (flow == "capture") return DataFlow::Capture;
  if (flow == "render") return DataFlow::Render;
  bad(where, "is not capture or render");
}

// Which defaults an endpoint is: "console" (also multimedia) and "communications".
void parse_defaults(const json& value, const std::string& where, SimEndpoint& endpoint) {
  need_array(value, where);
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::string at = element(where, i);
    const std::string& role = need_string(value[i], at);
    // Points at the flag the role sets, so the duplicate check and the setting share one path for
    // both roles.
    bool* const is_default = role == "console"          ? &endpoint.default_console
                             : role == "communications" ? &endpoint.default_communications
                                                        : nullptr;
    if (is_default == nullptr) bad(at, "is not console or communications");
    // ["console", "console"] fails here rather than being merged.
    if (*is_default) bad(at, "is listed twice");
    *is_default = true;
  }
  // Relies on parse_endpoint reading "state" before "default_for"; the test uses the state given
  // in the file, or SimEndpoint's own value when none is given.
  if ((endpoint.default_console || endpoint.default_communications) &&
      endpoint.state != kDeviceStateActive) {
    bad(where, "only an active endpoint can be a default");
  }
}

// Only id, name and flow are required, and name may be null. Members are read in a fixed order
// because parse_defaults needs the state already set; uniqueness of the id against other endpoints
// is left to the callers.
SimEndpoint parse_endpoint(const json& entry, const std::string& where,
                           const std::filesystem::path& base_directory) {
  need_object(entry, where);
  expect_only(entry, where,
              {"id", "name", "flow", "state", "default_for", "mix_format", "plays",
               "invalidated_after_ms", "stop_takes_ms"});
  SimEndpoint endpoint;
  endpoint.id = need_string(required(entry, where, "id"), member(where, "id"));
  if (endpoint.id.empty()) bad(member(where, "id"), "must not be empty");
  endpoint.name = string_or_null(required(entry, where, "name"), member(where, "name"));
  endpoint.flow = parse_flow(required(entry, where, "flow"), member(where, "flow"));
  if (entry.contains("state")) {
    endpoint.state = named_or_number(entry.at("state"), member(where, "state"), kDeviceStates);
  }
  if (entry.contains("default_for")) {
    parse_defaults(entry.at("default_for"), member(where, "default_for"), endpoint);
  }
  // Without a mix_format the defaults of parse_mix_format apply, so every endpoint ends up with a
  // full format.
  endpoint.mix_format = entry.contains("mix_format")
                            ? parse_mix_format(entry.at("mix_format"), member(where, "mix_format"))
                            : parse_mix_format(json::object(), member(where, "mix_format"));
  if (entry.contains("plays")) {
    endpoint.plays = parse_sound(entry.at("plays"), member(where, "plays"), base_directory);
  }
  // Timings are whole milliseconds up to the 32-bit limit; absent members leave SimEndpoint's own
  // values.
  if (entry.contains("invalidated_after_ms")) {
    endpoint.invalidated_after = std::chrono::milliseconds(
        need_u32(entry.at("invalidated_after_ms"), member(where, "invalidated_after_ms")));
  }
  if (entry.contains("stop_takes_ms")) {
    endpoint.stop_takes = std::chrono::milliseconds(
        need_u32(entry.at("stop_takes_ms"), member(where, "stop_takes_ms")));
  }
  return endpoint;
}

// Ids must be unique across both flows, while each default role may be held once per flow, so a
// capture and a render endpoint can both be the console default.
void parse_endpoints(const json& list, const std::string& where,
                     const std::filesystem::path& base_directory, SimAudio& audio) {
  need_array(list, where);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string at = element(where, i);
    SimEndpoint endpoint = parse_endpoint(list[i], at, base_directory);
    // Only earlier endpoints are compared, so an error always points at the later of two clashing
    // entries.
    for (const SimEndpoint& earlier : audio.endpoints) {
      if (earlier.id == endpoint.id) bad(member(at, "id"), "is used by an earlier endpoint");
      if (earlier.flow != endpoint.flow) continue;
      if ((earlier.default_console && endpoint.default_console) ||
          (earlier.default_communications && endpoint.default_communications)) {
        bad(member(at, "default_for"), "an earlier endpoint is already that default");
      }
    }
    audio.endpoints.push_back(std::move(endpoint));
  }
}

// The endpoint must be a render endpoint already in `audio`, so endpoints have to be parsed before
// sessions; an unknown id and a capture endpoint's id get the same message. Without instance_id
// the id stays empty until name_session fills it.
SimSession parse_session(const json& entry, const std::string& where, const SimAudio& audio) {
  need_object(entry, where);
  expect_only(entry, where, {"pid", "endpoint", "state", "instance_id"});
  SimSession session;
  session.pid = need_u32(required(entry, where, "pid"), member(where, "pid"));
  session.endpoint_id = need_string(required(entry, where, "endpoint"), member(where, "endpoint"));
  const bool on_render_endpoint =
      std::any_of(audio.endpoints.begin(), audio.endpoints.end(), [&](const SimEndpoint& e) {
        return e.id == session.endpoint_id && e.flow == DataFlow::Render;
      });
  if (!on_render_endpoint) bad(member(where, "endpoint"), "is not a render endpoint's id");
  if (entry.contains("state")) {
    session.state = named_or_number(entry.at("state"), member(where, "state"), kSessionStates);
  }
  if (entry.contains("instance_id")) {
    session.instance_id = need_string(entry.at("instance_id"), member(where, "instance_id"));
  }
  return session;
}

// Gives a session without an id one in the platform's form, unlike any in `used`.
void name_session(SimSession& session, std::size_t index, std::set<std::string>& used) {
  // Ids given in the file are kept as they are; their uniqueness is checked by the callers.
  if (session.instance_id) return;
  // The id is built from the endpoint id, the pid and `index`, with braces doubled for fmt. If
  // that text is already used, "+" is appended until it is new, so two sessions that would get the
  // same text still differ.
  std::string id = fmt::format("{{0.0.0.00000000}}.{}|#{}%b{{sim-session-{}}}|1%b{}",
                               session.endpoint_id, session.pid, index, session.pid);
  while (used.contains(id)) id += "+";
  used.insert(id);
  session.instance_id = std::move(id);
}

// Returns the instance ids used, the made-up ones included.
std::set<std::string> parse_sessions(const json& list, const std::string& where, SimAudio& audio) {
  need_array(list, where);
  std::set<std::string> used;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string at = element(where, i);
    SimSession session = parse_session(list[i], at, audio);
    // A repeated explicit instance_id is an error; sessions without one are not checked here.
    if (session.instance_id && !used.insert(*session.instance_id).second) {
      bad(member(at, "instance_id"), "is used by an earlier session");
    }
    audio.sessions.push_back(std::move(session));
  }
  // Naming runs only after every explicit id is in `used`, so a made-up id cannot take one that a
  // later entry gives; the index is the session's position in the list.
  for (std::size_t i = 0; i < audio.sessions.size(); ++i) name_session(audio.sessions[i], i, used);
  return used;
}

// A string may be decimal or 0x-prefixed hex through code_from_text; a JSON number must fit in 32
// bits.
[[nodiscard]] HResult parse_hresult(const json& value, const std::string& where) {
  if (value.is_string()) return HResult{code_from_text(value.get_ref<const std::string&>(), where)};
  return HResult{need_u32(value, where)};
}

// Only pid and image_path are required, and image_path may be null; every other member overrides
// SimProcess's own value only when present.
SimProcess parse_process(const json& entry, const std::string& where,
                         const std::filesystem::path& base_directory) {
  need_object(entry, where);
  expect_only(entry, where,
              {"pid", "image_path", "activation_result", "activation_completes", "accepted_rates",
               "plays", "delivers_for_ms"});
  SimProcess process;
  process.pid = need_u32(required(entry, where, "pid"), member(where, "pid"));
  process.image_path =
      string_or_null(required(entry, where, "image_path"), member(where, "image_path"));
  if (entry.contains("activation_result")) {
    process.activation_result =
        parse_hresult(entry.at("activation_result"), member(where, "activation_result"));
  }
  if (entry.contains("activation_completes")) {
    process.activation_completes =
        need_bool(entry.at("activation_completes"), member(where, "activation_completes"));
  }
  if (entry.contains("accepted_rates")) {
    const std::string at = member(where, "accepted_rates");
    const json& rates = need_array(entry.at("accepted_rates"), at);
    // A given list replaces the starting rates rather than adding to them, and an empty array
    // leaves none.
    process.accepted_rates.clear();
    for (std::size_t i = 0; i < rates.size(); ++i) {
      const std::uint32_t rate = need_u32(rates[i], element(at, i));
      // A rate of 0 is refused, but duplicates and unsorted lists pass unchanged.
      if (rate == 0) bad(element(at, i), "must not be 0");
      process.accepted_rates.push_back(rate);
    }
  }
  if (entry.contains("plays")) {
    process.plays = parse_sound(entry.at("plays"), member(where, "plays"), base_directory);
  }
  if (entry.contains("delivers_for_ms")) {
    process.delivers_for = std::chrono::milliseconds(
        need_u32(entry.at("delivers_for_ms"), member(where, "delivers_for_ms")));
  }
  return process;
}

// Pids must be unique among processes only; processes are not matched against sessions here.
void parse_processes(const json& list, const std::string& where,
                     const std::filesystem::path& base_directory, SimAudio& audio) {
  need_array(list, where);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string at = element(where, i);
    SimProcess process = parse_process(list[i], at, base_directory);
    for (const SimProcess& earlier : audio.processes) {
      if (earlier.pid == process.pid) bad(member(at, "pid"), "is used by an earlier process");
    }
    audio.processes.push_back(std::move(process));
  }
}

// --- Timed changes ----------------------------------------------------------------------

// AudioSessionDisconnectReason values.
constexpr std::array<Named, 6> kDisconnectReasons = {{{"device_removal", 0},
                                                      {"server_shutdown", 1},
                                                      {"format_changed", 2},
                                                      {"session_logoff", 3},
                                                      {"session_disconnected", 4},
                                                      {"exclusive_mode_override", 5}}};

// ERole values.
constexpr std::array<Named, 3> kRoles = {
    {{"console", 0}, {"multimedia", 1}, {"communications", 2}}};

// The kinds of change an event names, one per event.
constexpr std::array<std::string_view, 8> kChangeKinds = {
    "device_added",    "device_removed", "device_state",         "default_changed",
    "session_created", "session_state",  "session_disconnected", "open_fails"};

// AUDCLNT_E_DEVICE_IN_USE: the usual reason why an endpoint cannot be opened for a while.
constexpr HResult kDeviceInUse{0x8889'000A};

// The endpoints and sessions as the changes before an event have left them, to check each
// event against the world it will meet.
struct Timeline {
  // Edited as each event is parsed; processes are left out because no change kind refers to them.
  SimAudio world;  // endpoints and sessions only
  // Every instance id seen so far, starting with those from parse_sessions; ids are never removed,
  // so a session dropped with its device still reserves its id.
  std::set<std::string> instance_ids;
  // Counts ids made up during events and, added to the session count, gives name_session its
  // index; any collision is still settled by the "+" suffix.
  std::size_t sessions_named = 0;

  // Returns a pointer into world.endpoints, or null when no endpoint has that id; the pointer
  // holds only until the endpoints vector is next changed.
  SimEndpoint* endpoint(const std::string& id) {
    const auto found = std::find_if(world.endpoints.begin(), world.endpoints.end(),
                                    [&](const SimEndpoint& e) { return e.id == id; });
    return found == world.endpoints.end() ? nullptr : &*found;
  }
};

// Member "endpoint" of `entry`: the id of an endpoint present at the event's time.
SimEndpoint& present_endpoint(const json& entry, const std::string& where, Timeline& timeline) {
  // Endpoints dropped by an earlier device_removed are no longer found, so naming one fails here.
  const std::string at = member(where, "endpoint");
  SimEndpoint* endpoint = timeline.endpoint(need_string(required(entry, where, "endpoint"), at));
  if (endpoint == nullptr) bad(at, "is not the id of an endpoint present at that time");
  return *endpoint;
}

// The session an event names: by "instance_id", or by "pid" (and "endpoint" when the pid has
// sessions on several).
std::string named_session(const json& entry, const std::string& where, const Timeline& timeline) {
  // By pid, a pid with sessions on two endpoints matches twice unless "endpoint" narrows it; an
  // endpoint id no session uses simply matches nothing.
  std::vector<const SimSession*> matches;
  if (entry.contains("instance_id")) {
    if (entry.contains("pid") || entry.contains("endpoint")) {
      bad(where, "names its session by instance_id or by pid, not both");
    }
    const std::string& id = need_string(entry.at("instance_id"), member(where, "instance_id"));
    for (const SimSession& session : timeline.world.sessions) {
      if (session.instance_id == id) matches.push_back(&session);
    }
  } else {
    const std::uint32_t pid = need_u32(required(entry, where, "pid"), member(where, "pid"));
    std::optional<std::string> endpoint_id;
    if (entry.contains("endpoint")) {
      endpoint_id = need_string(entry.at("endpoint"), member(where, "endpoint"));
    }
    for (const SimSession& session : timeline.world.sessions) {
      if (session.pid == pid && (!endpoint_id || session.endpoint_id == *endpoint_id)) {
        matches.push_back(&session);
      }
    }
  }
  if (matches.empty()) bad(where, "names no session present at that time");
  if (matches.size() > 1) bad(where, "names more than one session; add its endpoint");
  // Every session in the timeline has an instance id, since name_session runs on the starting
  // sessions and on each created one.
  return *matches.front()->instance_id;
}

// Checks one change against the timeline and applies its effect there, so event order matters: a
// session_state naming a session works only after that session exists.
SimTimedChange::Change parse_change(std::string_view kind, const json& entry,
                                    const std::string& where,
                                    const std::filesystem::path& base_directory,
                                    Timeline& timeline) {
  if (kind == "device_added") {
    // Parsed as a full endpoint first, so its own errors come before the default_for test; a new
    // endpoint becomes a default only through default_changed.
    SimEndpoint endpoint = parse_endpoint(entry, where, base_directory);
    if (entry.contains("default_for")) {
      bad(member(where, "default_for"), "an added endpoint becomes a default by default_changed");
    }
    if (timeline.endpoint(endpoint.id) != nullptr) {
      bad(member(where, "id"), "is the id of an endpoint present at that time");
    }
    // A copy goes into the timeline and the original is moved into the returned change.
    timeline.world.endpoints.push_back(endpoint);
    return change::DeviceAdded{std::move(endpoint)};
  }
  // Every kind below takes an object; device_added's object was already checked by parse_endpoint.
  need_object(entry, where);
  if (kind == "device_removed") {
    expect_only(entry, where, {"endpoint"});
    std::string id = present_endpoint(entry, where, timeline).id;
    // Sessions on a removed endpoint leave the timeline with it, so later events cannot name them.
    std::erase_if(timeline.world.endpoints, [&](const SimEndpoint& e) { return e.id == id; });
    std::erase_if(timeline.world.sessions,
                  [&](const SimSession& s) { return s.endpoint_id == id; });
    return change::DeviceRemoved{std::move(id)};
  }
  if (kind == "device_state") {
    expect_only(entry, where, {"endpoint", "state"});
    SimEndpoint& endpoint = present_endpoint(entry, where, timeline);
    // The new state is kept in the timeline, so a later default_changed on an endpoint made
    // inactive here is refused.
    endpoint.state =
        named_or_number(required(entry, where, "state"), member(where, "state"), kDeviceStates);
    return change::DeviceState{endpoint.id, endpoint.state};
  }
  if (kind == "default_changed") {
    expect_only(entry, where, {"endpoint", "role"});
    const SimEndpoint& endpoint = present_endpoint(entry, where, timeline);
    if (endpoint.state != kDeviceStateActive) {
      bad(member(where, "endpoint"), "only an active endpoint can be a default");
    }
    const std::uint32_t role =
        named_or_number(required(entry, where, "role"), member(where, "role"), kRoles);
    // A name always gives 0 to 2, but a raw number such as 3 passes named_or_number and is caught
    // here.
    if (role > 2) bad(member(where, "role"), "must be console, multimedia or communications");
    return change::DefaultChanged{endpoint.flow, role, endpoint.id};
  }
  if (kind == "session_created") {
    // The endpoint is checked against the endpoints present at this time, not the starting ones.
    SimSession session = parse_session(entry, where, timeline.world);
    if (session.instance_id && !timeline.instance_ids.insert(*session.instance_id).second) {
      bad(member(where, "instance_id"), "is used by another session");
    }
    name_session(session, timeline.world.sessions.size() + timeline.sessions_named++,
                 timeline.instance_ids);
    timeline.world.sessions.push_back(session);
    return change::SessionCreated{std::move(session)};
  }
  if (kind == "session_state") {
    expect_only(entry, where, {"instance_id", "pid", "endpoint", "state"});
    std::string id = named_session(entry, where, timeline);
    const std::uint32_t state =
        named_or_number(required(entry, where, "state"), member(where, "state"), kSessionStates);
    for (SimSession& session : timeline.world.sessions) {
      // The state is stored so that the timeline matches what later events meet.
      if (session.instance_id == id) session.state = state;
    }
    return change::SessionState{std::move(id), state};
  }
  if (kind == "session_disconnected") {
    expect_only(entry, where, {"instance_id", "pid", "endpoint", "reason"});
    // A disconnected session stays in the timeline, so later events may still name it.
    std::string id = named_session(entry, where, timeline);
    const std::uint32_t reason = named_or_number(required(entry, where, "reason"),
                                                 member(where, "reason"), kDisconnectReasons);
    return change::SessionDisconnected{std::move(id), reason};
  }
  // open_fails
  expect_only(entry, where, {"endpoint", "error"});
  std::string id = present_endpoint(entry, where, timeline).id;
  // Without an "error" member the endpoint fails with device-in-use.
  HResult error = kDeviceInUse;
  if (entry.contains("error")) error = parse_hresult(entry.at("error"), member(where, "error"));
  // Codes that HResult::failed does not count as failures are refused here.
  if (!error.failed()) bad(member(where, "error"), "must be a failure code");
  return change::OpenError{std::move(id), error};
}

// Events are parsed in file order against a timeline seeded with the starting endpoints, sessions
// and instance ids; `used` is taken by value and moved into the timeline.
std::vector<SimTimedChange> parse_events(const json& list, const std::string& where,
                                         const std::filesystem::path& base_directory,
                                         const SimAudio& audio, std::set<std::string> used) {
  need_array(list, where);
  Timeline timeline{.world = SimAudio{audio.endpoints, audio.sessions, {}},
                    .instance_ids = std::move(used)};
  std::vector<SimTimedChange> changes;
  std::uint32_t previous_at = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string at = element(where, i);
    const json& entry = need_object(list[i], at);
    expect_only(
        entry, at,
        {"at_ms", "until_ms", "device_added", "device_removed", "device_state", "default_changed",
         "session_created", "session_state", "session_disconnected", "open_fails"});
    const std::uint32_t at_ms = need_u32(required(entry, at, "at_ms"), member(at, "at_ms"));
    // Equal times are allowed, so 100, 100, 250 passes but 100, 50 fails.
    if (at_ms < previous_at) bad(member(at, "at_ms"), "is earlier than the event before it");
    previous_at = at_ms;
    std::optional<std::string_view> kind;
    // Exactly one change name must appear beside at_ms and until_ms; expect_only has already
    // refused any other member.
    for (const std::string_view name : kChangeKinds) {
      if (!entry.contains(name)) continue;
      if (kind) bad(at, "names more than one change");
      kind = name;
    }
    if (!kind) bad(at, "names no change");
    SimTimedChange timed{
        std::chrono::milliseconds(at_ms),
        parse_change(*kind, entry.at(*kind), member(at, *kind), base_directory, timeline)};
    std::optional<SimTimedChange> undo;
    if (entry.contains("until_ms")) {
      const std::string until_at = member(at, "until_ms");
      if (*kind != "open_fails") bad(until_at, "is only for open_fails");
      const std::uint32_t until_ms = need_u32(entry.at("until_ms"), until_at);
      // The end must be strictly later, so at_ms 100 with until_ms 100 is refused.
      if (until_ms <= at_ms) bad(until_at, "must be later than at_ms");
      // The kind is open_fails here, so the change holds an OpenError.
      const auto& failing = std::get<change::OpenError>(timed.what);
      // The end of the window is a second change at until_ms: an OpenError on the same endpoint
      // with no error code.
      undo = SimTimedChange{std::chrono::milliseconds(until_ms),
                            change::OpenError{failing.endpoint_id, std::nullopt}};
    }
    changes.push_back(std::move(timed));
    // The end goes right after its start even when later events fall before it: open_fails at 100
    // until 500, then device_state at 200, gives 100, 500, 200, which the sort below turns into
    // 100, 200, 500.
    if (undo) changes.push_back(std::move(*undo));
  }
  // Ends of failure windows go to their own time; changes at one time keep the file's order.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const SimTimedChange& a, const SimTimedChange& b) { return a.at < b.at; });
  return changes;
}

}  // namespace

// Every member is optional and missing lists stay empty. The order is fixed: sessions need the
// endpoints, and events need both plus the instance ids parse_sessions returns; processes come
// before events, but events never check them.
std::shared_ptr<const SimAudio> parse_audio(const json& audio,
                                            const std::filesystem::path& base_directory) {
  const std::string where = "audio";
  need_object(audio, where);
  expect_only(audio, where, {"endpoints", "sessions", "processes", "events"});
  auto world = std::make_shared<SimAudio>();
  // A world built from a machine file is always marked real-time.
  world->real_time = true;
  if (audio.contains("endpoints")) {
    parse_endpoints(audio.at("endpoints"), member(where, "endpoints"), base_directory, *world);
  }
  std::set<std::string> instance_ids;
  if (audio.contains("sessions")) {
    instance_ids = parse_sessions(audio.at("sessions"), member(where, "sessions"), *world);
  }
  if (audio.contains("processes")) {
    parse_processes(audio.at("processes"), member(where, "processes"), base_directory, *world);
  }
  if (audio.contains("events")) {
    // The timeline is set only when events are given; otherwise it keeps SimAudio's own value.
    world->timeline = std::make_shared<const std::vector<SimTimedChange>>(
        parse_events(audio.at("events"), member(where, "events"), base_directory, *world,
                     std::move(instance_ids)));
  }
  return world;
}

}  // namespace zarn::platform::sim::machine_json
