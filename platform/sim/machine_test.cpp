/*
 * Tests the simulated machine: machine files are parsed into a Machine, installed with
 * ScopedMachine, then read back through the platform API wrappers for registry, WTS sessions and
 * launches, events and Core Audio. Machines come from inline JSON (via parsed and
 * machine_with_events) or from files under tools/sim-machines. Registry data is compared as
 * UTF-16LE bytes built by utf16le. Faults are injected with fail_next and observed with
 * call_count, and audio timelines are played with play_timeline against the steady clock.
 * Parse-error tests compare only the start of each error's full text, so a message may carry more
 * detail after the expected prefix.
 */
#include "platform/sim/machine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <type_traits>
#include <variant>

#include "core/text.hpp"
#include "platform/api/audio_sessions.hpp"
#include "platform/api/core_audio.hpp"
#include "platform/api/logon_sessions.hpp"
#include "platform/api/process_loopback.hpp"
#include "platform/api/registry.hpp"
#include "platform/sim/core_audio.hpp"

namespace zarn::platform::sim {
namespace {

using namespace std::string_view_literals;

// Three parent_path calls climb from platform/sim/machine_test.cpp to the tree root. This only
// works while __FILE__ names a path inside the source tree.
std::filesystem::path machine_file(std::string_view name) {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "tools" /
         "sim-machines" / name;
}

std::filesystem::path example_file() {
  return machine_file("example.json");
}

// Each unit is laid out low byte first; for example, u"A" (0x0041) becomes {0x41, 0x00}.
// Terminating NULs must be part of the input, which is why the expected texts are sv literals that
// end in \0.
std::vector<std::uint8_t> utf16le(std::u16string_view text) {
  std::vector<std::uint8_t> bytes;
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return bytes;
}

// On a parse failure the test is marked failed with the error's full text but goes on with an
// empty Machine, so callers need no checks of their own.
Machine parsed(std::string_view text) {
  auto machine = parse_machine(text);
  EXPECT_TRUE(machine) << machine.error().full();
  return machine ? std::move(*machine) : Machine{};
}

// Opens the key and then queries the value, so a failure of either step comes back as its OsError.
// An open failure is returned before any query is made.
std::expected<RegistryValue, OsError> read_value(RegistryHive hive, std::string_view key,
                                                 std::string_view name) {
  auto opened = RegistryKey::open(hive, key, kKeyRead);
  if (!opened) return std::unexpected(opened.error());
  return opened->query(name);
}

TEST(SimMachine, ExampleFileDescribesTheShippedMachine) {
  auto loaded = load_machine_file(example_file());
  ASSERT_TRUE(loaded) << loaded.error().full();
  // The loaded machine stays installed until scoped ends, and machine() reads it from then on.
  ScopedMachine scoped(std::move(*loaded));

  EXPECT_EQ(machine()->os_build, 22631u);
  const auto hosts = read_value(RegistryHive::LocalMachine, "Software\\Zarn\\Tavrel", "ApiHosts");
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->type, kRegMultiSz);
  // A multi_sz ends with an empty string: one NUL ends the last name and the second ends the list.
  EXPECT_EQ(hosts->data, utf16le(u"api.tavrel.example\0*.eu.tavrel.example\0\0"sv));
  const auto origins = read_value(RegistryHive::LocalMachine, "Software\\Zarn\\Tavrel", "Origins");
  ASSERT_TRUE(origins);
  EXPECT_EQ(origins->data, utf16le(u"https://app.tavrel.example\0\0"sv));

  const auto sessions = wts_enumerate_sessions();
  ASSERT_TRUE(sessions);
  struct Expected {
    std::uint32_t id;
    std::string station;
    std::uint32_t state;
  };
  // The station names and numeric states are those in example.json, listed in the order the file
  // gives them.
  const std::vector<Expected> expected = {{0, "Services", 4},
                                          {1, "Console", 0},
                                          {2, "RDP-Tcp#3", 4},
                                          {3, "RDP-Tcp", 6},
                                          {4, "RDP-Tcp#7", 0}};
  // The size is asserted first so that indexing by expected's positions below stays in range.
  ASSERT_EQ(sessions->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*sessions)[i].id, expected[i].id);
    EXPECT_EQ((*sessions)[i].station_name, expected[i].station);
    EXPECT_EQ((*sessions)[i].state, expected[i].state);
  }
  // The file stays readable for facilities that parse their own members.
  EXPECT_EQ(machine()->document.at("os_build"), 22631);
}

TEST(SimMachine, RegistryValuesAreStoredAsWindowsReturnsThem) {
  // Each value covers one encoding path: non-ASCII text and a surrogate pair, an empty multi_sz, a
  // dword near the 32-bit maximum, mixed-case hex, a numeric type with raw hex, and the empty
  // value name.
  const auto machine = parsed(R"({"registry": {"HKEY_CURRENT_USER": {"K": {
      "sz": {"type": "sz", "value": "h\u00e9 \ud83d\ude00"},
      "expand": {"type": "expand_sz", "value": "%TEMP%"},
      "multi": {"type": "multi_sz", "value": ["a", "", "b"]},
      "none": {"type": "multi_sz", "value": []},
      "dword": {"type": "dword", "value": 4294967294},
      "bin": {"type": "binary", "value": "00ff7F"},
      "raw": {"type": 11, "hex": "0102"},
      "bad utf16": {"type": "sz", "hex": "00d8"},
      "": {"type": "sz", "value": "default"}
  }}}})");
  ScopedMachine scoped(machine);
  struct Case {
    std::string_view name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
  };
  const Case cases[] = {
      {"sz", kRegSz, utf16le(u"h\u00e9 \U0001F600\0"sv)},
      {"expand", kRegExpandSz, utf16le(u"%TEMP%\0"sv)},
      {"multi", kRegMultiSz, utf16le(u"a\0\0b\0\0"sv)},
      {"none", kRegMultiSz, {0, 0}},
      {"dword", kRegDword, {0xFE, 0xFF, 0xFF, 0xFF}},
      {"bin", kRegBinary, {0x00, 0xFF, 0x7F}},
      {"raw", 11, {0x01, 0x02}},
      {"bad utf16", kRegSz, {0x00, 0xD8}},
      {"", kRegSz, utf16le(u"default\0"sv)},
  };
  for (const auto& c : cases) {
    const auto value = read_value(RegistryHive::CurrentUser, "K", c.name);
    ASSERT_TRUE(value) << c.name;
    EXPECT_EQ(value->type, c.type) << c.name;
    EXPECT_EQ(value->data, c.data) << c.name;
  }
}

TEST(SimMachine, RegistryLookupFollowsWindowsRules) {
  ScopedMachine scoped(parsed(R"({"registry": {"HKLM": {"Software\\Zarn\\Tavrel": {
      "ApiHosts": {"type": "multi_sz", "value": ["x"]},
      "Locked": {"type": "sz", "error": 5}
  }}}})"));
  using Hive = RegistryHive;
  // Names compare without regard to case; a key above a listed one exists.
  EXPECT_TRUE(read_value(Hive::LocalMachine, "SOFTWARE\\zarn\\TAVREL", "apihosts"));
  // Keys above a listed one can be opened even though the file lists no values for them.
  EXPECT_TRUE(RegistryKey::open(Hive::LocalMachine, "software\\Zarn", kKeyRead));
  EXPECT_TRUE(RegistryKey::open(Hive::LocalMachine, "Software", kKeyRead));

  struct Case {
    Hive hive;
    std::string_view key;
    std::string_view value;
    std::uint32_t code;
  };
  // A missing key, including one below a listed key, a missing value and a different hive all
  // report 2. A value's error member is returned as given.
  const Case failures[] = {
      {Hive::LocalMachine, "Software\\Zarn\\Tavre", "ApiHosts", 2},  // no such key
      {Hive::LocalMachine, "Software\\Zarn\\Tavrel\\X", "ApiHosts", 2},
      {Hive::CurrentUser, "Software\\Zarn\\Tavrel", "ApiHosts", 2},  // other hive
      {Hive::LocalMachine, "Software\\Zarn\\Tavrel", "Origins", 2},  // no such value
      {Hive::LocalMachine, "Software\\Zarn\\Tavrel", "Locked", 5},   // scripted failure
  };
  for (const auto& c : failures) {
    const auto value = read_value(c.hive, c.key, c.value);
    ASSERT_FALSE(value) << c.key << " " << c.value;
    EXPECT_EQ(value.error().code, c.code) << c.key << " " << c.value;
  }

  // fail_next makes the next call of that kind fail with the given code, once by default.
  fail_next(Call::RegOpenKey, 1314);
  EXPECT_EQ(RegistryKey::open(Hive::LocalMachine, "Software", kKeyRead).error().code, 1314u);
  // The third argument repeats the fault. Two queries fail, the third succeeds, and call_count
  // includes the failed ones.
  fail_next(Call::RegQueryValue, 234, 2);
  // Counts are taken relative to this point because earlier reads in this test already made
  // queries.
  const auto queries_before = call_count(Call::RegQueryValue);
  auto key = RegistryKey::open(Hive::LocalMachine, "Software\\Zarn\\Tavrel", kKeyRead);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->query("ApiHosts").error().code, 234u);
  EXPECT_EQ(key->query("ApiHosts").error().code, 234u);
  EXPECT_TRUE(key->query("ApiHosts"));
  EXPECT_EQ(call_count(Call::RegQueryValue), queries_before + 3);
}

TEST(SimMachine, SessionsAndTheirLaunchOutcomes) {
  // Session 2 has a null station and a numeric state. Session 3 has no station member and a named
  // state.
  ScopedMachine scoped(parsed(R"({"wts_sessions": [
      {"id": 1, "station": "Console", "state": "active", "launch": {"pid": 10}},
      {"id": 2, "station": null, "state": 12},
      {"id": 3, "state": "idle", "launch": {"fail": "environment-block", "error": 1312}},
      {"id": 4, "station": "B", "state": "disconnected",
       "launch": {"pid": 40, "breakaway_error": 5}}
  ]})"));
  const auto sessions = wts_enumerate_sessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 4u);
  // A null station stays absent, while a missing station member reads as an empty name. The named
  // state idle is stored as 5.
  EXPECT_EQ((*sessions)[1].station_name, std::nullopt);
  EXPECT_EQ((*sessions)[1].state, 12u);
  EXPECT_EQ((*sessions)[2].station_name, "");
  EXPECT_EQ((*sessions)[2].state, 5u);

  // A session without a launch has no user token; an unknown one neither.
  EXPECT_EQ(wts_query_user_token(2).error().code, 1008u);
  EXPECT_EQ(wts_query_user_token(99).error().code, 1008u);

  // A launch with fail set to environment-block still hands out a token. Its error surfaces one
  // step later, from create_environment_block.
  auto token = wts_query_user_token(3);
  ASSERT_TRUE(token);
  EXPECT_EQ(create_environment_block(*token, false).error().code, 1312u);

  auto user = wts_query_user_token(4);
  ASSERT_TRUE(user);
  auto environment = create_environment_block(*user, false);
  ASSERT_TRUE(environment);
  // Three handles are counted here: the tokens for sessions 3 and 4, plus session 4's environment
  // block.
  EXPECT_EQ(open_wts_handles(), 3);
  ProcessAsUser request{"/d/zarn-tavrel.exe", "\"/d/zarn-tavrel.exe\"", "/d", "winsta0\\default",
                        kCreateUnicodeEnvironment | kCreateBreakawayFromJob};
  // breakaway_error fails only a request that asks to break away from the job. Without that flag
  // the same launch returns the scripted pid 40.
  EXPECT_EQ(create_process_as_user(*user, *environment, request).error().code, 5u);
  request.creation_flags = kCreateUnicodeEnvironment;
  EXPECT_EQ(create_process_as_user(*user, *environment, request), 40u);

  // Both attempts are recorded in order, the failed one with its error and no pid.
  const auto launches = recorded_launches();
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[0].error, 5u);
  EXPECT_EQ(launches[0].pid, std::nullopt);
  EXPECT_EQ(launches[1].pid, 40u);
  EXPECT_EQ(launches[1].session_id, 4u);
  EXPECT_EQ(launches[1].command_line, "\"/d/zarn-tavrel.exe\"");

  // A single fail_next affects one enumeration only; the next one succeeds.
  fail_next(Call::WtsEnumerateSessions, 5);
  EXPECT_EQ(wts_enumerate_sessions().error().code, 5u);
  EXPECT_TRUE(wts_enumerate_sessions());
}

TEST(SimMachine, HandlesAreCountedUntilReleased) {
  ScopedMachine scoped(parsed(R"({"wts_sessions": [
      {"id": 1, "station": "Console", "state": "active", "launch": {"pid": 10}}]})"));
  const auto before = open_wts_handles();
  {
    auto token = wts_query_user_token(1);
    ASSERT_TRUE(token);
    // Moving the token does not add a handle. Only the moved-to token and the environment block
    // count, giving before + 2, and both release their handles when the block ends.
    auto moved = std::move(*token);
    auto environment = create_environment_block(moved, false);
    EXPECT_EQ(open_wts_handles(), before + 2);
  }
  EXPECT_EQ(open_wts_handles(), before);
}

TEST(SimMachine, ReplacingTheMachineClearsFaultsAndRecords) {
  // The first fault is used up by the call below. The second is still pending when the inner
  // machine is installed.
  ScopedMachine outer(Machine{});
  fail_next(Call::WtsEnumerateSessions, 5);
  EXPECT_FALSE(wts_enumerate_sessions());
  fail_next(Call::WtsEnumerateSessions, 5);
  {
    ScopedMachine inner(Machine{});
    // Installing a machine sets call counts back to zero and drops pending faults, so this
    // enumeration succeeds.
    EXPECT_EQ(call_count(Call::WtsEnumerateSessions), 0u);
    EXPECT_TRUE(wts_enumerate_sessions());
  }
  // The fault left pending under the outer machine does not return when the outer machine does.
  EXPECT_TRUE(wts_enumerate_sessions());
}

// Each thread counts its own calls; the counts add up the calls of threads still running,
// waiting between calls, and of threads that have ended, from the last replaced machine.
TEST(SimMachine, CallsAreCountedOverEveryThread) {
  ScopedMachine scoped(Machine{});
  constexpr std::uint32_t kThreads = 4;
  constexpr std::uint32_t kCallsEach = 1000;
  const auto call_events = [] {
    for (std::uint32_t i = 0; i < kCallsEach; ++i) (void)query_performance_frequency();
  };
  std::vector<std::thread> ended;
  for (std::uint32_t t = 0; t < kThreads; ++t) ended.emplace_back(call_events);
  // Joining makes sure all four threads have ended, so their counts must survive their threads.
  for (std::thread& thread : ended) thread.join();
  EXPECT_EQ(call_count(Call::QueryPerformanceFrequency), kThreads * kCallsEach);

  // A thread that made calls and waits (its counts stay with it), then ends.
  auto made = create_event(true, false);
  auto finish = create_event(true, false);
  ASSERT_TRUE(made && finish);
  // The thread makes its calls, signals made, and then blocks on finish. This shows that a live
  // thread's counts are read as well.
  std::thread running([&] {
    call_events();
    (void)set_event(*made);
    (void)wait_for_single_object(*finish, kInfinite);
  });
  // The main thread waits at most 5000 ms for the worker's signal, so a stuck worker fails the
  // test instead of hanging it.
  ASSERT_EQ(wait_for_single_object(*made, 5000), kWaitObject0);
  EXPECT_EQ(call_count(Call::QueryPerformanceFrequency), (kThreads + 1) * kCallsEach);
  // Counts are kept per Call kind, so the worker's single set_event is the only SetEvent counted.
  EXPECT_EQ(call_count(Call::SetEvent), 1u);
  {
    // The inner machine starts from zero and counts only the calls made while it is installed.
    ScopedMachine inner(Machine{});
    EXPECT_EQ(call_count(Call::QueryPerformanceFrequency), 0u);
    (void)query_performance_frequency();
    EXPECT_EQ(call_count(Call::QueryPerformanceFrequency), 1u);
  }
  (void)set_event(*finish);
  // After the outer machine is restored, none of the calls made before the inner machine was
  // installed are counted any more, whether from the joined threads or from the worker.
  running.join();
  EXPECT_EQ(call_count(Call::QueryPerformanceFrequency), 0u);  // the outer machine came back
}

TEST(SimMachine, BadFilesNameTheMemberAtFault) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Each case pins the start of the error text, which names the member path and the rule broken.
  const Case cases[] = {
      {"{", "machine file is not JSON"},
      {"[]", "machine: must be an object"},
      {R"({"os_build": -1})", "os_build: must be an unsigned integer"},
      {R"({"os_build": 4294967296})", "os_build: does not fit in 32 bits"},
      {R"({"os_error_messages": {"12x": "m"}})", "os_error_messages.12x: is not an error code"},
      {R"({"registry": {"HKCR": {}}})", "registry.HKCR: is not HKLM or HKCU"},
      {R"({"registry": {"HKLM": {"K": {"V": {"type": "qword", "value": 1}}}}})",
       "registry.HKLM.K.V.type: is not sz"},
      {R"({"registry": {"HKLM": {"K": {"V": {"type": 11, "value": 1}}}}})",
       "registry.HKLM.K.V: a numeric type needs hex data"},
      {R"({"registry": {"HKLM": {"K": {"V": {"type": "dword", "value": "1"}}}}})",
       "registry.HKLM.K.V.value: must be an unsigned integer"},
      {R"({"registry": {"HKLM": {"K": {"V": {"type": "binary", "value": "0g"}}}}})",
       "registry.HKLM.K.V.value: is not hex text"},
      {R"({"registry": {"HKLM": {"K": {"V": {"type": "sz", "valu": "x"}}}}})",
       "registry.HKLM.K.V.valu: unknown member"},
      {R"({"registry": {"HKLM": {"K": {"V": {"type": "multi_sz", "value": ["a", 1]}}}}})",
       "registry.HKLM.K.V.value[1]: must be a string"},
      {R"({"wts_sessions": {}})", "wts_sessions: must be an array"},
      {R"({"wts_sessions": [{"state": 0}]})", "wts_sessions[0].id: is missing"},
      {R"({"wts_sessions": [{"id": 1, "state": "gone"}]})",
       "wts_sessions[0].state: is not a connection state name"},
      {R"({"wts_sessions": [{"id": 1, "state": 0, "launch": {}}]})",
       "wts_sessions[0].launch.pid: is missing"},
      {R"({"wts_sessions": [{"id": 1, "state": 0, "launch": {"fail": "create-process"}}]})",
       "wts_sessions[0].launch.error: is missing"},
      {R"({"wts_sessions": [{"id": 1, "state": 0, "launch": {"fail": "spawn", "error": 1}}]})",
       "wts_sessions[0].launch.fail: is not query-user-token"},
      {R"({"wts_sessions": [{"id": 1, "state": 0, "launch": {"pid": 1, "error": 5}}]})",
       "wts_sessions[0].launch.error: needs fail"},
  };
  for (const auto& c : cases) {
    const auto machine = parse_machine(c.text);
    ASSERT_FALSE(machine) << c.text;
    EXPECT_TRUE(machine.error().full().starts_with(c.error))
        << c.text << "\n  gave: " << machine.error().full();
  }
  // Only the failure itself is checked for a missing file, not its text.
  EXPECT_FALSE(load_machine_file("/nonexistent/machine.json"));
}

TEST(SimMachine, AudioMembersBuildARealTimeWorld) {
  // The file mixes named and numeric forms of state, flow, role and result so both parse paths are
  // checked together.
  const auto machine = parsed(R"({"audio": {
      "endpoints": [
        {"id": "mic", "name": "Mic", "flow": "capture", "default_for": ["communications"],
         "mix_format": {"channels": 1, "rate": 16000, "bits": 16, "float": false},
         "plays": {"tone": {"frequency": 440, "level": 0.5}}},
        {"id": "out", "name": null, "flow": "render", "state": "unplugged",
         "invalidated_after_ms": 3000, "stop_takes_ms": 2000},
        {"id": "spk", "name": "Speakers", "flow": "render", "state": 1,
         "default_for": ["console", "communications"]}],
      "sessions": [
        {"pid": 7, "endpoint": "spk"},
        {"pid": 8, "endpoint": "spk", "state": "expired", "instance_id": "given"},
        {"pid": 7, "endpoint": "out", "state": 0}],
      "processes": [
        {"pid": 7, "image_path": "C:\\A\\a.exe", "activation_result": "0x80070032",
         "activation_completes": false, "accepted_rates": [44100]},
        {"pid": 8, "image_path": null, "activation_result": 5, "delivers_for_ms": 1500}]}})");
  ASSERT_NE(machine.audio, nullptr);
  const SimAudio& audio = *machine.audio;
  EXPECT_TRUE(audio.real_time);

  ASSERT_EQ(audio.endpoints.size(), 3u);
  const SimEndpoint& mic = audio.endpoints[0];
  EXPECT_EQ(mic.name, "Mic");
  EXPECT_EQ(mic.flow, DataFlow::Capture);
  // An endpoint with no state member is active.
  EXPECT_EQ(mic.state, kDeviceStateActive);
  EXPECT_TRUE(mic.default_communications);
  EXPECT_FALSE(mic.default_console);
  // With float set to false, the given channels, rate and bits build a PCM extensible format.
  EXPECT_EQ(mic.mix_format, extensible_format(1, 16000, 16, 16, kSubFormatPcm));
  ASSERT_TRUE(std::holds_alternative<SimTone>(mic.plays));
  EXPECT_EQ(std::get<SimTone>(mic.plays).frequency, 440);
  EXPECT_EQ(std::get<SimTone>(mic.plays).level, 0.5);
  const SimEndpoint& out = audio.endpoints[1];
  EXPECT_EQ(out.name, std::nullopt);
  // The state name unplugged is stored as 8.
  EXPECT_EQ(out.state, 8u);
  // An endpoint without plays holds monostate, meaning it plays nothing.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(out.plays));
  EXPECT_EQ(out.invalidated_after, std::chrono::milliseconds(3000));
  EXPECT_EQ(out.stop_takes, std::chrono::milliseconds(2000));
  EXPECT_EQ(mic.invalidated_after, std::nullopt);
  EXPECT_EQ(mic.stop_takes, std::nullopt);
  // The default mix format: 48 kHz stereo 32-bit float.
  EXPECT_EQ(out.mix_format, extensible_format(2, 48000, 32, 32, kSubFormatIeeeFloat));
  EXPECT_TRUE(audio.endpoints[2].default_console);
  EXPECT_TRUE(audio.endpoints[2].default_communications);

  ASSERT_EQ(audio.sessions.size(), 3u);
  EXPECT_EQ(audio.sessions[0].state, kAudioSessionStateActive);
  EXPECT_EQ(audio.sessions[1].state, kAudioSessionStateExpired);
  EXPECT_EQ(audio.sessions[1].instance_id, "given");
  EXPECT_EQ(audio.sessions[2].state, kAudioSessionStateInactive);
  EXPECT_EQ(audio.sessions[2].endpoint_id, "out");
  // Sessions without instance_id get generated ids. These differ from each other and from any
  // given id.
  ASSERT_TRUE(audio.sessions[0].instance_id && audio.sessions[2].instance_id);
  EXPECT_NE(*audio.sessions[0].instance_id, *audio.sessions[2].instance_id);
  EXPECT_NE(*audio.sessions[0].instance_id, "given");

  ASSERT_EQ(audio.processes.size(), 2u);
  EXPECT_EQ(audio.processes[0].image_path, "C:\\A\\a.exe");
  // The hex text 0x80070032 reads as the same value as kErrorNotSupported.
  EXPECT_EQ(audio.processes[0].activation_result, kErrorNotSupported);
  EXPECT_FALSE(audio.processes[0].activation_completes);
  EXPECT_EQ(audio.processes[0].accepted_rates, std::vector<std::uint32_t>{44100});
  EXPECT_EQ(audio.processes[1].image_path, std::nullopt);
  EXPECT_EQ(audio.processes[1].activation_result, HResult{5});
  // When left out, activation_completes is true and accepted_rates is 16000 and 48000.
  EXPECT_TRUE(audio.processes[1].activation_completes);
  EXPECT_EQ(audio.processes[0].delivers_for, std::nullopt);
  EXPECT_EQ(audio.processes[1].delivers_for, std::chrono::milliseconds(1500));
  EXPECT_EQ(audio.processes[1].accepted_rates, (std::vector<std::uint32_t>{16000, 48000}));

  // With no audio member there is no SimAudio at all. An empty audio object gives a world with no
  // endpoints.
  EXPECT_EQ(parsed("{}").audio, nullptr);
  EXPECT_TRUE(parsed(R"({"audio": {}})").audio->endpoints.empty());
}

// A machine with two microphones, speakers and a softphone's session, and `events`.
std::string machine_with_events(std::string_view events) {
  // events is pasted as raw JSON text, so a test can pass any value, not only an array, to reach
  // the events checks. Its endpoints mic, array and spk and its pid 7 session are what events may
  // name.
  return std::string(R"({"audio": {
      "endpoints": [
        {"id": "mic", "name": "Mic", "flow": "capture", "default_for": ["communications"]},
        {"id": "array", "name": "Array", "flow": "capture"},
        {"id": "spk", "name": "Speakers", "flow": "render", "default_for": ["console"]}],
      "sessions": [{"pid": 7, "endpoint": "spk"}],
      "processes": [{"pid": 7, "image_path": null}],
      "events": )") +
         std::string(events) + "}}";
}

TEST(SimMachine, AudioEventsBecomeTimedChangesInTimeOrder) {
  const auto timeline = parsed(machine_with_events(R"([
      {"at_ms": 100, "until_ms": 350, "open_fails": {"endpoint": "array"}},
      {"at_ms": 100, "device_removed": {"endpoint": "mic"}},
      {"at_ms": 200, "default_changed": {"endpoint": "array", "role": "communications"}},
      {"at_ms": 300, "session_created": {"pid": 8, "endpoint": "spk", "instance_id": "s8"}},
      {"at_ms": 400, "session_state": {"pid": 7, "state": "expired"}},
      {"at_ms": 400, "session_disconnected": {"instance_id": "s8", "reason": "format_changed"}},
      {"at_ms": 500, "device_state": {"endpoint": "array", "state": "unplugged"}},
      {"at_ms": 600, "device_added": {"id": "mic", "name": "Mic again", "flow": "capture"}},
      {"at_ms": 600, "open_fails": {"endpoint": "mic", "error": "0x80070005"}}])"))
                            .audio->timeline;
  ASSERT_NE(timeline, nullptr);
  std::vector<std::string> texts;
  // Each change is rendered as one line of text, so the whole timeline can be compared with a
  // single EXPECT_EQ.
  for (const SimTimedChange& timed : *timeline) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timed.at).count();
    std::string text = std::to_string(ms) + " ";
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, change::DeviceAdded>) {
            text += "added " + c.endpoint.id + " " + c.endpoint.name.value_or("-");
          } else if constexpr (std::is_same_v<T, change::DeviceRemoved>) {
            text += "removed " + c.endpoint_id;
          } else if constexpr (std::is_same_v<T, change::DeviceState>) {
            text += "state " + c.endpoint_id + " " + std::to_string(c.state);
          } else if constexpr (std::is_same_v<T, change::DefaultChanged>) {
            text += "default " + std::to_string(static_cast<int>(c.flow)) + " " +
                    std::to_string(c.role) + " " + c.endpoint_id;
          } else if constexpr (std::is_same_v<T, change::SessionCreated>) {
            text += "created " + c.session.instance_id.value_or("-") + " " +
                    std::to_string(c.session.pid) + " " + std::to_string(c.session.state);
          } else if constexpr (std::is_same_v<T, change::SessionState>) {
            text += "session " + std::to_string(c.state) + (c.instance_id.empty() ? " -" : " id");
          } else if constexpr (std::is_same_v<T, change::SessionDisconnected>) {
            text += "disconnected " + c.instance_id + " " + std::to_string(c.reason);
          } else {
            // The remaining alternative has an endpoint_id and an optional error, as open_fails
            // gives. A window's end prints ok.
            text += "open " + c.endpoint_id + " " +
                    (c.error ? std::to_string(c.error->code) : std::string("ok"));
          }
        },
        timed.what);
    texts.push_back(text);
  }
  // Changes at the same time keep file order. until_ms adds a second change at its own time,
  // sorted in among the others at 350.
  const std::vector<std::string> expected = {
      "100 open array 2290679818",  // 0x8889000A: AUDCLNT_E_DEVICE_IN_USE
      "100 removed mic",
      "200 default " + std::to_string(static_cast<int>(DataFlow::Capture)) + " 2 array",
      "300 created s8 8 1",
      "350 open array ok",  // the end of the window, at its own time
      "400 session 2 id",
      "400 disconnected s8 2",
      "500 state array 8",
      "600 added mic Mic again",
      "600 open mic 2147942405",
  };
  EXPECT_EQ(texts, expected);
  // The session named by pid is the file's own, with the id made up for it.
  const auto& named = std::get<change::SessionState>((*timeline)[5].what).instance_id;
  // The generated id contains the endpoint id spk, the pid 7 and a sim-session counter starting at
  // 0.
  EXPECT_TRUE(named.starts_with("{0.0.0.00000000}.spk|#7%b{sim-session-0}")) << named;

  // An empty events array gives an empty timeline, while no events member leaves the timeline
  // null.
  EXPECT_EQ(parsed(machine_with_events("[]")).audio->timeline->size(), 0u);
  EXPECT_EQ(parsed(R"({"audio": {}})").audio->timeline, nullptr);
}

TEST(SimMachine, BadAudioEventsAreNamed) {
  struct Case {
    std::string_view events;
    std::string_view error;
  };
  // Events are checked in order against the endpoints and sessions present at each time. That is
  // why removing mic twice, or using spk after removing it, fails at the later event.
  const Case cases[] = {
      {R"({})", "audio.events: must be an array"},
      {R"([{"device_removed": {"endpoint": "mic"}}])", "audio.events[0].at_ms: is missing"},
      {R"([{"at_ms": -1, "device_removed": {"endpoint": "mic"}}])",
       "audio.events[0].at_ms: must be an unsigned integer"},
      {R"([{"at_ms": 5}])", "audio.events[0]: names no change"},
      {R"([{"at_ms": 5, "device_removed": {"endpoint": "mic"},
            "default_changed": {"endpoint": "array", "role": "console"}}])",
       "audio.events[0]: names more than one change"},
      {R"([{"at_ms": 5, "unplugged": {}}])", "audio.events[0].unplugged: unknown member"},
      {R"([{"at_ms": 9, "device_removed": {"endpoint": "mic"}},
           {"at_ms": 8, "device_removed": {"endpoint": "array"}}])",
       "audio.events[1].at_ms: is earlier than the event before it"},
      {R"([{"at_ms": 5, "device_removed": {"endpoint": "usb"}}])",
       "audio.events[0].device_removed.endpoint: is not the id of an endpoint present at that "
       "time"},
      {R"([{"at_ms": 5, "device_removed": {"endpoint": "mic"}},
           {"at_ms": 6, "device_removed": {"endpoint": "mic"}}])",
       "audio.events[1].device_removed.endpoint: is not the id of an endpoint present"},
      {R"([{"at_ms": 5, "device_removed": "mic"}])",
       "audio.events[0].device_removed: must be an object"},
      {R"([{"at_ms": 5, "device_removed": {"endpoint": "mic", "state": 1}}])",
       "audio.events[0].device_removed.state: unknown member"},
      {R"([{"at_ms": 5, "device_added": {"id": "mic", "name": "n", "flow": "capture"}}])",
       "audio.events[0].device_added.id: is the id of an endpoint present at that time"},
      {R"([{"at_ms": 5, "device_added": {"id": "usb", "name": "n", "flow": "capture",
                                         "default_for": ["console"]}}])",
       "audio.events[0].device_added.default_for: an added endpoint becomes a default by "
       "default_changed"},
      {R"([{"at_ms": 5, "device_added": {"id": "usb", "flow": "capture"}}])",
       "audio.events[0].device_added.name: is missing"},
      {R"([{"at_ms": 5, "default_changed": {"endpoint": "array", "role": "speech"}}])",
       "audio.events[0].default_changed.role: must be console, multimedia, communications, "
       "or a number"},
      {R"([{"at_ms": 5, "default_changed": {"endpoint": "array", "role": 3}}])",
       "audio.events[0].default_changed.role: must be console, multimedia or communications"},
      {R"([{"at_ms": 5, "default_changed": {"endpoint": "array"}}])",
       "audio.events[0].default_changed.role: is missing"},
      {R"([{"at_ms": 5, "device_state": {"endpoint": "array", "state": "disabled"}},
           {"at_ms": 6, "default_changed": {"endpoint": "array", "role": "console"}}])",
       "audio.events[1].default_changed.endpoint: only an active endpoint can be a default"},
      {R"([{"at_ms": 5, "session_created": {"pid": 9, "endpoint": "mic"}}])",
       "audio.events[0].session_created.endpoint: is not a render endpoint's id"},
      {R"([{"at_ms": 5, "device_removed": {"endpoint": "spk"}},
           {"at_ms": 6, "session_created": {"pid": 9, "endpoint": "spk"}}])",
       "audio.events[1].session_created.endpoint: is not a render endpoint's id"},
      {R"([{"at_ms": 5, "session_created": {"pid": 9, "endpoint": "spk", "instance_id": "a"}},
           {"at_ms": 6, "session_created": {"pid": 9, "endpoint": "spk", "instance_id": "a"}}])",
       "audio.events[1].session_created.instance_id: is used by another session"},
      {R"([{"at_ms": 5, "session_state": {"pid": 8, "state": "expired"}}])",
       "audio.events[0].session_state: names no session present at that time"},
      {R"([{"at_ms": 5, "device_removed": {"endpoint": "spk"}},
           {"at_ms": 6, "session_state": {"pid": 7, "state": "expired"}}])",
       "audio.events[1].session_state: names no session present at that time"},
      {R"([{"at_ms": 5, "session_created": {"pid": 7, "endpoint": "spk"}},
           {"at_ms": 6, "session_state": {"pid": 7, "state": "expired"}}])",
       "audio.events[1].session_state: names more than one session; add its endpoint"},
      {R"([{"at_ms": 5, "session_state": {"pid": 7, "instance_id": "x", "state": 1}}])",
       "audio.events[0].session_state: names its session by instance_id or by pid, not both"},
      {R"([{"at_ms": 5, "session_state": {"pid": 7}}])",
       "audio.events[0].session_state.state: is missing"},
      {R"([{"at_ms": 5, "session_disconnected": {"pid": 7, "reason": "gone"}}])",
       "audio.events[0].session_disconnected.reason: must be device_removal, "},
      {R"([{"at_ms": 5, "open_fails": {"endpoint": "mic", "error": 0}}])",
       "audio.events[0].open_fails.error: must be a failure code"},
      {R"([{"at_ms": 5, "open_fails": {"endpoint": "mic", "error": "E_FAIL"}}])",
       "audio.events[0].open_fails.error: is not an error code"},
      {R"([{"at_ms": 5, "until_ms": 5, "open_fails": {"endpoint": "mic"}}])",
       "audio.events[0].until_ms: must be later than at_ms"},
      {R"([{"at_ms": 5, "until_ms": 9, "device_removed": {"endpoint": "mic"}}])",
       "audio.events[0].until_ms: is only for open_fails"},
  };
  // Every case is wrapped by machine_with_events, so the error paths begin with audio.events and
  // refer to that machine's endpoints and session.
  for (const auto& c : cases) {
    const auto machine = parse_machine(machine_with_events(c.events));
    ASSERT_FALSE(machine) << c.events;
    EXPECT_TRUE(machine.error().full().starts_with(c.error))
        << c.events << "\n  gave: " << machine.error().full();
  }
}

TEST(SimMachine, APlayedTimelineChangesTheWorldAtItsTimes) {
  ScopedMachine scoped(Machine{});
  const auto machine = parsed(machine_with_events(R"([
      {"at_ms": 0, "device_removed": {"endpoint": "mic"}},
      {"at_ms": 0, "default_changed": {"endpoint": "array", "role": "communications"}},
      {"at_ms": 40, "open_fails": {"endpoint": "array"}}])"));
  // ScopedAudio installs this machine's audio for the rest of the test, inside the empty machine
  // installed above.
  ScopedAudio world(*machine.audio);
  EXPECT_TRUE(co_initialize_multithreaded().succeeded());
  const auto default_mic = [] {
    auto enumerator = std::move(**create_device_enumerator());
    auto device =
        enumerator.get_default_audio_endpoint(DataFlow::Capture, DeviceRole::Communications);
    if (!device) return std::string("none");
    return core::utf16_to_utf8(**(*device)->get_id()).value_or("?");
  };
  const auto array_opens = [] {
    auto enumerator = std::move(**create_device_enumerator());
    auto client = std::move(**(*enumerator.get_device(u"array"))->activate_audio_client());
    // Opening the array endpoint is probed by initializing a shared client. The result becomes the
    // scripted error once the 40 ms event has played.
    return client.initialize_shared(kStreamFlagsAutoConvertPcm, 2'000'000, 0,
                                    wave_format(kWaveFormatPcm, 1, 16000, 16));
  };
  ASSERT_EQ(default_mic(), "mic");
  // Event times in the timeline are offsets from started.
  const auto started = std::chrono::steady_clock::now();
  play_timeline(machine.audio->timeline, started);
  // The loop polls every millisecond and gives up 5 seconds after started, not after this call.
  const auto waited_for = [&](const std::function<bool()>& done) {
    while (!done()) {
      if (std::chrono::steady_clock::now() - started > std::chrono::seconds(5)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  EXPECT_TRUE(waited_for([&] { return default_mic() == "array"; }));
  // The event has no error member, so opening yields 0x8889000A, as in the earlier timeline test.
  EXPECT_TRUE(waited_for([&] { return array_opens() == HResult{0x8889'000A}; }));
  // The open failure cannot appear before its 40 ms offset.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(40));
  co_uninitialize();
}

TEST(SimMachine, SoftphoneFileDescribesACall) {
  auto loaded = load_machine_file(machine_file("softphone.json"));
  ASSERT_TRUE(loaded) << loaded.error().full();
  ScopedMachine scoped(std::move(*loaded));
  ASSERT_TRUE(co_initialize_multithreaded().succeeded());
  {
    auto enumerator = create_device_enumerator();
    ASSERT_TRUE(enumerator && *enumerator);
    const auto name_of_default = [&](DataFlow flow, DeviceRole role) {
      auto device = (**enumerator).get_default_audio_endpoint(flow, role);
      return device && *device ? (**device).friendly_name() : std::nullopt;
    };
    // The friendly names and roles are those in softphone.json; each role can have a different
    // default.
    EXPECT_EQ(name_of_default(DataFlow::Capture, DeviceRole::Communications),
              u"Headset Microphone (Tamsel H20)");
    EXPECT_EQ(name_of_default(DataFlow::Capture, DeviceRole::Console),
              u"Microphone Array (Realview Audio)");
    EXPECT_EQ(name_of_default(DataFlow::Render, DeviceRole::Multimedia),
              u"Speakers (Realview Audio)");
    EXPECT_EQ(name_of_default(DataFlow::Render, DeviceRole::Communications),
              u"Headset Earphone (Tamsel H20)");
    // Process 4242 is the file's softphone, and its image path is answered from the audio
    // processes.
    EXPECT_EQ(query_full_process_image_name(4242),
              u"C:\\Program Files\\Tamsel\\TamselSoftPhone.exe");
  }
  // COM is released after the enumerator's block ends, before the machine is read directly.
  co_uninitialize();
  const SimAudio& audio = *machine()->audio;
  ASSERT_EQ(audio.sessions.size(), 2u);
  EXPECT_EQ(audio.sessions[0].pid, 4242u);
  // Sessions refer to endpoints by id. Indexes 3 and 2 depend on the order of endpoints in
  // softphone.json.
  EXPECT_EQ(audio.sessions[0].endpoint_id, audio.endpoints[3].id);
  EXPECT_EQ(audio.sessions[0].state, kAudioSessionStateActive);
  EXPECT_EQ(audio.sessions[1].endpoint_id, audio.endpoints[2].id);
  EXPECT_EQ(audio.sessions[1].state, kAudioSessionStateInactive);
  EXPECT_EQ(std::get<SimTone>(audio.processes[0].plays).frequency, 1000);
}

TEST(SimMachine, BadAudioMembersAreNamed) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Endpoints are checked one by one in order, so a repeated id, a repeated role or a second
  // default is reported at the later element.
  const Case cases[] = {
      {R"({"audio": []})", "audio: must be an object"},
      {R"({"audio": {"devices": []}})", "audio.devices: unknown member"},
      {R"({"audio": {"endpoints": {}}})", "audio.endpoints: must be an array"},
      {R"({"audio": {"endpoints": [{"name": "n", "flow": "capture"}]}})",
       "audio.endpoints[0].id: is missing"},
      {R"({"audio": {"endpoints": [{"id": "", "name": "n", "flow": "capture"}]}})",
       "audio.endpoints[0].id: must not be empty"},
      {R"({"audio": {"endpoints": [{"id": "a", "flow": "capture"}]}})",
       "audio.endpoints[0].name: is missing"},
      {R"({"audio": {"endpoints": [{"id": "a", "name": 1, "flow": "capture"}]}})",
       "audio.endpoints[0].name: must be a string"},
      {R"({"audio": {"endpoints": [{"id": "a", "name": "n", "flow": "both"}]}})",
       "audio.endpoints[0].flow: is not capture or render"},
      {R"({"audio": {"endpoints": [{"id": "a", "name": "n", "flow": "render", "state": "on"}]}})",
       "audio.endpoints[0].state: must be active, disabled, notpresent, unplugged, or a number"},
      {R"({"audio": {"endpoints": [{"id": "a", "name": "n", "flow": "render",
          "default_for": ["speakers"]}]}})",
       "audio.endpoints[0].default_for[0]: is not console or communications"},
      {R"({"audio": {"endpoints": [{"id": "a", "name": "n", "flow": "render",
          "default_for": ["console", "console"]}]}})",
       "audio.endpoints[0].default_for[1]: is listed twice"},
      {R"({"audio": {"endpoints": [{"id": "a", "name": "n", "flow": "render",
          "state": "disabled", "default_for": ["console"]}]}})",
       "audio.endpoints[0].default_for: only an active endpoint can be a default"},
      {R"({"audio": {"endpoints": [
          {"id": "a", "name": "n", "flow": "render", "default_for": ["communications"]},
          {"id": "b", "name": "n", "flow": "capture", "default_for": ["communications"]},
          {"id": "c", "name": "n", "flow": "render", "default_for": ["communications"]}]}})",
       "audio.endpoints[2].default_for: an earlier endpoint is already that default"},
      {R"({"audio": {"endpoints": [{"id": "a", "name": "n", "flow": "render"},
                                    {"id": "a", "name": "n", "flow": "capture"}]}})",
       "audio.endpoints[1].id: is used by an earlier endpoint"},
      {R"({"audio": {"endpoints": [{"id": "a", "name": "n", "flow": "render",
          "mix_format": {"bits": 24}}]}})",
       "audio.endpoints[0].mix_format.bits: must be 32 for a float format"},
      {R"({"audio": {"endpoints": [{"id": "a", "name": "n", "flow": "render",
          "mix_format": {"bits": 8, "float": false}}]}})",
       "audio.endpoints[0].mix_format.bits: must be 16, 24 or 32"},
      {R"({"audio": {"endpoints": [{"id": "a", "name": "n", "flow": "render",
          "mix_format": {"channels": 0}}]}})",
       "audio.endpoints[0].mix_format.channels: must be 1 to 8"},
      {R"({"audio": {"endpoints": [{"id": "a", "name": "n", "flow": "render",
          "mix_format": {"rate": 1000}}]}})",
       "audio.endpoints[0].mix_format.rate: must be 8000 to 384000"},
      {R"({"audio": {"endpoints": [{"id": "a", "name": "n", "flow": "render",
          "mix_format": {"format": "float"}}]}})",
       "audio.endpoints[0].mix_format.format: unknown member"},
      {R"({"audio": {"endpoints": [{"id": "a", "name": "n", "flow": "render", "plays": {}}]}})",
       "audio.endpoints[0].plays: needs one of wav or tone"},
      {R"({"audio": {"endpoints": [{"id": "a", "name": "n", "flow": "render", "plays":
          {"wav": "x.wav", "tone": {"frequency": 1, "level": 0}}}]}})",
       "audio.endpoints[0].plays: needs one of wav or tone"},
      {R"({"audio": {"endpoints": [{"id": "a", "name": "n", "flow": "render", "plays":
          {"tone": {"level": 0.5}}}]}})",
       "audio.endpoints[0].plays.tone.frequency: is missing"},
      {R"({"audio": {"endpoints": [{"id": "a", "name": "n", "flow": "render", "plays":
          {"tone": {"frequency": 0, "level": 0.5}}}]}})",
       "audio.endpoints[0].plays.tone.frequency: must be above 0"},
      {R"({"audio": {"endpoints": [{"id": "a", "name": "n", "flow": "render", "plays":
          {"tone": {"frequency": 440, "level": 1.5}}}]}})",
       "audio.endpoints[0].plays.tone.level: must be 0 to 1"},
      {R"({"audio": {"endpoints": [{"id": "a", "name": "n", "flow": "render", "plays":
          {"tone": {"frequency": 440, "level": "loud"}}}]}})",
       "audio.endpoints[0].plays.tone.level: must be a number"},
      {R"({"audio": {"endpoints": [{"id": "a", "name": "n", "flow": "render", "plays":
          {"wav": "/nonexistent/x.wav"}}]}})",
       "audio.endpoints[0].plays.wav: cannot open /nonexistent/x.wav"},
      {R"({"audio": {"sessions": [{"pid": 1}]}})", "audio.sessions[0].endpoint: is missing"},
      {R"({"audio": {"endpoints": [{"id": "m", "name": "n", "flow": "capture"}],
          "sessions": [{"pid": 1, "endpoint": "m"}]}})",
       "audio.sessions[0].endpoint: is not a render endpoint's id"},
      {R"({"audio": {"endpoints": [{"id": "s", "name": "n", "flow": "render"}],
          "sessions": [{"pid": 1, "endpoint": "s", "state": "paused"}]}})",
       "audio.sessions[0].state: must be inactive, active, expired, or a number"},
      {R"({"audio": {"endpoints": [{"id": "s", "name": "n", "flow": "render"}],
          "sessions": [{"pid": 1, "endpoint": "s", "instance_id": "i"},
                       {"pid": 2, "endpoint": "s", "instance_id": "i"}]}})",
       "audio.sessions[1].instance_id: is used by an earlier session"},
      {R"({"audio": {"processes": [{"pid": 1}]}})", "audio.processes[0].image_path: is missing"},
      {R"({"audio": {"processes": [{"pid": 1, "image_path": null},
                                    {"pid": 1, "image_path": null}]}})",
       "audio.processes[1].pid: is used by an earlier process"},
      {R"({"audio": {"processes": [{"pid": 1, "image_path": null,
          "activation_result": "0xZZ"}]}})",
       "audio.processes[0].activation_result: is not an error code"},
      {R"({"audio": {"processes": [{"pid": 1, "image_path": null,
          "activation_completes": 1}]}})",
       "audio.processes[0].activation_completes: must be true or false"},
      {R"({"audio": {"processes": [{"pid": 1, "image_path": null,
          "accepted_rates": [16000, 0]}]}})",
       "audio.processes[0].accepted_rates[1]: must not be 0"},
  };
  // Each text is parsed on its own; only the expected prefix of the error has to match.
  for (const auto& c : cases) {
    const auto machine = parse_machine(c.text);
    ASSERT_FALSE(machine) << c.text;
    EXPECT_TRUE(machine.error().full().starts_with(c.error))
        << c.text << "\n  gave: " << machine.error().full();
  }
}

TEST(SimMachine, UnknownTopLevelMembersAreLeftToOtherFacilities) {
  // Top-level members the parser does not know are kept in document rather than refused. A null
  // os_build reads as absent.
  const auto machine = parsed(R"({"audio_endpoints": [{"id": "x"}], "os_build": null})");
  EXPECT_EQ(machine.os_build, std::nullopt);
  EXPECT_EQ(machine.document.at("audio_endpoints")[0].at("id"), "x");
}

}  // namespace
}  // namespace zarn::platform::sim
