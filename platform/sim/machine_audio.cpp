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
  if (!value.is_string()) return need_u32(value, where);
  for (const Named& named : names) {
    if (named.name == value.get_ref<const std::string&>()) return named.value;
  }
  std::string list;
  for (const Named& named : names) list += fmt::format("{}, ", named.name);
  bad(where, fmt::format("must be {}or a number", list));
}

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
    default:
      return (1u << channels) - 1;
  }
}

WaveFormatBytes parse_mix_format(const json& entry, const std::string& where) {
  need_object(entry, where);
  expect_only(entry, where, {"channels", "rate", "bits", "float"});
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
  if (is_float && bits != 32) bad(member(where, "bits"), "must be 32 for a float format");
  if (!is_float && bits != 16 && bits != 24 && bits != 32) {
    bad(member(where, "bits"), "must be 16, 24 or 32");
  }
  const auto bits16 = static_cast<std::uint16_t>(bits);
  WaveFormatBytes format =
      extensible_format(static_cast<std::uint16_t>(channels), rate, bits16, bits16,
                        is_float ? kSubFormatIeeeFloat : kSubFormatPcm);
  core::write_le32(format, kWaveFormatChannelMaskAt,
                   channel_mask(static_cast<std::uint16_t>(channels)));
  return format;
}

std::shared_ptr<const SimRecording> read_wav_file(const std::string& path,
                                                  const std::filesystem::path& base_directory,
                                                  const std::string& where) {
  std::filesystem::path file = path;
  if (file.is_relative() && !base_directory.empty()) file = base_directory / file;
  std::ifstream stream(file, std::ios::binary);
  if (!stream) bad(where, fmt::format("cannot open {}", file.string()));
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(stream)),
                                        std::istreambuf_iterator<char>());
  auto recording = read_wav(bytes);
  if (!recording) bad(where, fmt::format("{} {}", file.string(), recording.error().full()));
  return std::move(*recording);
}

SimSound parse_sound(const json& entry, const std::string& where,
                     const std::filesystem::path& base_directory) {
  need_object(entry, where);
  expect_only(entry, where, {"wav", "tone"});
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
  if (!(out.frequency > 0 && out.frequency <= 100000)) {
    bad(member(at, "frequency"), "must be above 0 and at most 100000");
  }
  if (!(out.level >= 0 && out.level <= 1)) bad(member(at, "level"), "must be 0 to 1");
  return out;
}

DataFlow parse_flow(const json& value, const std::string& where) {
  const std::string& flow = need_string(value, where);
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
    bool* const is_default = role == "console"          ? &endpoint.default_console
                             : role == "communications" ? &endpoint.default_communications
                                                        : nullptr;
    if (is_default == nullptr) bad(at, "is not console or communications");
    if (*is_default) bad(at, "is listed twice");
    *is_default = true;
  }
  if ((endpoint.default_console || endpoint.default_communications) &&
      endpoint.state != kDeviceStateActive) {
    bad(where, "only an active endpoint can be a default");
  }
}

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
  endpoint.mix_format = entry.contains("mix_format")
                            ? parse_mix_format(entry.at("mix_format"), member(where, "mix_format"))
                            : parse_mix_format(json::object(), member(where, "mix_format"));
  if (entry.contains("plays")) {
    endpoint.plays = parse_sound(entry.at("plays"), member(where, "plays"), base_directory);
  }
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

void parse_endpoints(const json& list, const std::string& where,
                     const std::filesystem::path& base_directory, SimAudio& audio) {
  need_array(list, where);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string at = element(where, i);
    SimEndpoint endpoint = parse_endpoint(list[i], at, base_directory);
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

void parse_sessions(const json& list, const std::string& where, SimAudio& audio) {
  need_array(list, where);
  std::set<std::string> used;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string at = element(where, i);
    SimSession session = parse_session(list[i], at, audio);
    if (session.instance_id && !used.insert(*session.instance_id).second) {
      bad(member(at, "instance_id"), "is used by an earlier session");
    }
    audio.sessions.push_back(std::move(session));
  }
  // Sessions without an id get one in the platform's form, unlike any other.
  for (std::size_t i = 0; i < audio.sessions.size(); ++i) {
    SimSession& session = audio.sessions[i];
    if (session.instance_id) continue;
    std::string id = fmt::format("{{0.0.0.00000000}}.{}|#{}%b{{sim-session-{}}}|1%b{}",
                                 session.endpoint_id, session.pid, i, session.pid);
    while (used.contains(id)) id += "+";
    used.insert(id);
    session.instance_id = std::move(id);
  }
}

HResult parse_hresult(const json& value, const std::string& where) {
  if (value.is_string()) return HResult{code_from_text(value.get_ref<const std::string&>(), where)};
  return HResult{need_u32(value, where)};
}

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
    process.accepted_rates.clear();
    for (std::size_t i = 0; i < rates.size(); ++i) {
      const std::uint32_t rate = need_u32(rates[i], element(at, i));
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

}  // namespace

std::shared_ptr<const SimAudio> parse_audio(const json& audio,
                                            const std::filesystem::path& base_directory) {
  const std::string where = "audio";
  need_object(audio, where);
  expect_only(audio, where, {"endpoints", "sessions", "processes"});
  auto world = std::make_shared<SimAudio>();
  world->real_time = true;
  if (audio.contains("endpoints")) {
    parse_endpoints(audio.at("endpoints"), member(where, "endpoints"), base_directory, *world);
  }
  if (audio.contains("sessions")) {
    parse_sessions(audio.at("sessions"), member(where, "sessions"), *world);
  }
  if (audio.contains("processes")) {
    parse_processes(audio.at("processes"), member(where, "processes"), base_directory, *world);
  }
  return world;
}

}  // namespace zarn::platform::sim::machine_json
