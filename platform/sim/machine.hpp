#pragma once

// The simulated Windows machine behind platform/sim: one per process, read once from
// the JSON file named by ZARN_TAVREL_SIM_MACHINE (an empty machine without it), or
// replaced in-process by tests. Also the fault injection and call records that unit
// tests use to drive and observe the simulated platform calls.
//
// Machine file (every member optional; members this file does not know are left to
// the facilities that read them from `Machine::document`; the comments below are
// explanations, not part of the format):
//
//   {
//     "os_build": 22631,
//     "os_error_messages": {"1312": "first line\r\nsecond line", "0x8007000e": "..."},
//     "registry": {
//       "HKLM": {                                   // or HKEY_LOCAL_MACHINE, HKCU, ...
//         "Software\\Zarn\\Tavrel": {               // key path, case-insensitive
//           "ApiHosts": {"type": "multi_sz", "value": ["api.example.test"]},
//           "Port":     {"type": "dword", "value": 17373},
//           "Name":     {"type": "sz", "value": "text"},      // also "expand_sz"
//           "Blob":     {"type": "binary", "value": "00ff10"},// hex bytes
//           "Raw":      {"type": 7, "hex": "00d80000"},       // any type, raw bytes
//           "Locked":   {"type": "sz", "value": "", "error": 5} // query fails with 5
//         }
//       }
//     },
//     "wts_sessions": [
//       {"id": 1, "station": "Console", "state": "active",     // or a number 0..n
//        "launch": {"pid": 4321}},
//       {"id": 2, "station": null, "state": 4,                 // null: not valid UTF-16
//        "launch": {"pid": 4400, "breakaway_error": 5}},       // denied with the flag only
//       {"id": 5, "station": "RDP-Tcp#9", "state": "active",
//        "launch": {"fail": "environment-block", "error": 1312}}
//     ],
//     "audio": {                                    // see tools/sim-machines/README.md
//       "endpoints": [
//         {"id": "{mic}", "name": "Headset Microphone", "flow": "capture",
//          "state": "active", "default_for": ["communications"],
//          "mix_format": {"channels": 1, "rate": 16000, "bits": 16, "float": false},
//          "plays": {"tone": {"frequency": 440, "level": 0.25}}},
//         {"id": "{speakers}", "name": null, "flow": "render", "default_for": ["console"]}
//       ],
//       "sessions": [{"pid": 4242, "endpoint": "{speakers}", "state": "active"}],
//       "processes": [
//         {"pid": 4242, "image_path": "C:\\App\\app.exe", "plays": {"wav": "voice.wav"},
//          "activation_result": "0x80070032", "activation_completes": true,
//          "accepted_rates": [16000, 48000]}
//       ],
//       "events": [                                 // timed changes, from the program's start
//         {"at_ms": 5000, "device_removed": {"endpoint": "{mic}"}},
//         {"at_ms": 5000, "until_ms": 7000, "open_fails": {"endpoint": "{speakers}"}}
//       ]
//     },
//     "proxy": {                                    // the WinHTTP proxy calls
//       "settings": {                               // WinHttpGetIEProxyConfigForCurrentUser
//         "auto_detect": true, "auto_config_url": "http://wpad/proxy.pac",
//         "proxy": "http=a:1;https=b:2", "bypass": [60, 55296]  // UTF-16 units: not valid
//       },                                          // or {"error": 5}: the call fails
//       "open_error": 12029,                        // WinHttpOpen fails with this code
//       "answers": {                                // WinHttpGetProxyForUrl, by URL
//         "https://api.example.test/": {"access_type": "named_proxy", "proxy": "p:8080"},
//         "https://other.test/": {"error": 12167}
//       }                                           // other URLs fail with 12180
//     }
//   }
//
// Texts of "proxy" are strings, null (a null pointer, as when left out) or arrays of
// UTF-16 code units. Without "settings" the user has no proxy settings at all.
//
// A session without "launch" has no user token (WTSQueryUserToken fails with 1008).
//
// With an "audio" member, the simulated Core Audio calls run on that world in real time
// whenever no test has installed one of its own (platform/sim/core_audio.hpp). Its timed
// changes ("events") start playing when the machine is loaded from ZARN_TAVREL_SIM_MACHINE
// (machines parsed or set by tests keep them in `SimAudio::timeline`, unplayed).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "platform/api/os_error.hpp"
#include "platform/api/registry.hpp"

namespace zarn::platform::sim {

struct SimAudio;  // platform/sim/core_audio.hpp

inline constexpr std::string_view kMachineVariable = "ZARN_TAVREL_SIM_MACHINE";

// Orders texts as Windows compares registry names: ASCII case ignored.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

struct SimRegistryValue {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data{};      // as RegQueryValueExW returns it (UTF-16LE texts)
  std::optional<std::uint32_t> error{};  // the query fails with this code
};

using SimRegistryKey = std::map<std::string, SimRegistryValue, CaseInsensitiveLess>;
using SimRegistryHive = std::map<std::string, SimRegistryKey, CaseInsensitiveLess>;

// What happens when the launcher starts a process in a session.
struct SimLaunch {
  enum class Stage : std::uint8_t { None, QueryUserToken, EnvironmentBlock, CreateProcess };
  Stage fail = Stage::None;  // the call that fails, with `error`
  std::uint32_t error = 0;
  std::uint32_t pid = 0;                           // the new process's id when creation succeeds
  std::optional<std::uint32_t> breakaway_error{};  // creation with CREATE_BREAKAWAY_FROM_JOB fails
};

struct SimWtsSession {
  std::uint32_t id = 0;
  std::optional<std::string> station{};  // none: the name is not valid UTF-16
  std::uint32_t state = 0;               // WTS_CONNECTSTATE_CLASS value
  SimLaunch launch{};
};

struct SimProxySettings {
  bool auto_detect = false;
  std::optional<std::u16string> auto_config_url{};
  std::optional<std::u16string> proxy{};
  std::optional<std::u16string> bypass{};
  std::optional<std::uint32_t> error{};  // the call fails with this code
};

struct SimProxyAnswer {
  std::uint32_t access_type = 0;  // WINHTTP_ACCESS_TYPE_*
  std::optional<std::u16string> proxy{};
  std::optional<std::u16string> bypass{};
  std::optional<std::uint32_t> error{};  // the call fails with this code
};

struct SimProxy {
  SimProxySettings settings{};
  std::optional<std::uint32_t> open_error{};
  std::map<std::string, SimProxyAnswer> answers{};  // by URL
};

struct Machine {
  std::optional<std::uint32_t> os_build;
  std::map<std::uint32_t, std::string> os_error_messages;  // added to the built-in table
  std::map<RegistryHive, SimRegistryHive> registry;
  std::vector<SimWtsSession> wts_sessions;
  // The "audio" member's world (real time); none without the member.
  std::shared_ptr<const SimAudio> audio;
  // The "proxy" member; none without it (the user has no proxy settings).
  std::shared_ptr<const SimProxy> proxy;
  // Tests only (not read from the file): the path current_exe_path reports.
  std::optional<std::filesystem::path> exe_path;
  // The whole machine file, for facilities that read their own members.
  nlohmann::json document = nlohmann::json::object();
};

// Parses a machine file's text; the error names the member at fault. Files that the
// machine names by relative paths (sounds) are read from `base_directory`.
[[nodiscard]] core::Result<Machine> parse_machine(std::string_view json_text,
                                                  const std::filesystem::path& base_directory = {});
[[nodiscard]] core::Result<Machine> load_machine_file(const std::filesystem::path& path);

// The process-wide machine. The first call loads the file named by
// ZARN_TAVREL_SIM_MACHINE; a file that cannot be loaded ends the process with a message
// on standard error (a broken test set-up must not pass as an empty machine).
std::shared_ptr<const Machine> machine();

// Replaces the machine and clears injected faults, call counts and recorded launches.
void set_machine(Machine machine);

// Replaces the machine for a scope and puts the previous one back at its end.
class ScopedMachine {
 public:
  explicit ScopedMachine(Machine machine);
  ~ScopedMachine();
  ScopedMachine(const ScopedMachine&) = delete;
  ScopedMachine& operator=(const ScopedMachine&) = delete;

 private:
  std::shared_ptr<const Machine> previous_;
};

// Simulated platform calls that tests can make fail or count.
enum class Call : std::uint8_t {
  CurrentExePath,
  RegOpenKey,
  RegQueryValue,
  WtsEnumerateSessions,
  WtsQueryUserToken,
  CreateEnvironmentBlock,
  CreateProcessAsUser,
  // Core Audio (platform/sim/core_audio.hpp). An injected code is the call's HRESULT
  // (the return value for the waits); for calls that hand out an interface, an injected
  // success code means success without an interface.
  CoInitializeEx,
  CreateDeviceEnumerator,
  GetDevice,
  GetDefaultAudioEndpoint,
  DeviceGetId,
  ActivateAudioClient,
  GetMixFormat,
  AudioClientInitialize,
  GetBufferSize,
  SetEventHandle,
  AudioClientStart,
  AudioClientStop,
  GetService,
  GetNextPacketSize,
  GetBuffer,
  ReleaseBuffer,
  CreateEvent,
  SetEvent,
  WaitForMultipleObjects,
  WaitForSingleObject,
  QueryPerformanceCounter,
  QueryPerformanceFrequency,
  // Endpoint collections, sessions and notifications (platform/api/audio_sessions.hpp).
  EnumAudioEndpoints,
  CollectionGetCount,
  CollectionItem,
  ActivateSessionManager,
  GetSessionEnumerator,
  SessionEnumeratorGetCount,
  GetSession,
  QueryControl2,
  SessionGetState,
  SessionGetProcessId,
  GetSessionInstanceIdentifier,
  RegisterEndpointNotificationCallback,
  UnregisterEndpointNotificationCallback,
  RegisterSessionNotification,
  UnregisterSessionNotification,
  RegisterAudioSessionNotification,
  UnregisterAudioSessionNotification,
  // Process loopback, the build number and image paths (platform/api/process_loopback.hpp).
  // Injected codes for the last two are ignored: those calls just fail.
  ActivateAudioInterfaceAsync,
  GetActivateResult,
  QueryAudioClient,
  RtlGetVersion,
  QueryFullProcessImageName,
  // WinHTTP proxy discovery (platform/api/winhttp.hpp).
  WinHttpGetIeProxyConfig,
  WinHttpOpen,
  WinHttpGetProxyForUrl,
  kCount,
};

// The next `times` calls of `call` fail with `code` before doing anything else.
void fail_next(Call call, std::uint32_t code, std::uint32_t times = 1);
// Used by the simulated calls: counts the call and takes one injected failure.
[[nodiscard]] std::optional<OsError> enter_call(Call call);
std::uint32_t call_count(Call call);

// One CreateProcessAsUserW call as the simulated platform saw it.
struct LaunchRecord {
  std::uint32_t session_id = 0;
  std::filesystem::path application;
  std::filesystem::path::string_type command_line;
  std::filesystem::path current_directory;
  std::string desktop;
  std::uint32_t creation_flags = 0;
  std::optional<std::uint32_t> pid{};  // none when the call failed
  std::optional<std::uint32_t> error{};
};

std::vector<LaunchRecord> recorded_launches();
void record_launch(LaunchRecord record);

// One WinHttpGetProxyForUrl call as the simulated platform saw it.
struct ProxyRequestRecord {
  std::string agent;  // of the session it was made on
  std::uint32_t access_type = 0;
  std::string url;
  std::uint32_t flags = 0;
  std::uint32_t auto_detect_flags = 0;
  std::optional<std::string> auto_config_url{};
  bool auto_logon_if_challenged = false;
};

std::vector<ProxyRequestRecord> recorded_proxy_requests();
void record_proxy_request(ProxyRequestRecord record);

// WinHTTP sessions alive now.
std::int64_t open_winhttp_sessions();
void adjust_open_winhttp_sessions(int delta);

// User tokens and environment blocks alive now (each is released by its owner).
std::int64_t open_wts_handles();
void adjust_open_wts_handles(int delta);

// The message of a code from the machine's own table, if it has one.
std::optional<std::string> machine_os_error_message(std::uint32_t code);

}  // namespace zarn::platform::sim
