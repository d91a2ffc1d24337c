/*
 * Keeps the process-wide simulated machine and the test hooks around it. It parses a machine
 * file's JSON into a Machine and holds the current one in a single State that is never destroyed.
 * It also counts, fails and records simulated platform calls. The machine is loaded lazily from
 * the environment variable on first use, or replaced by set_machine or ScopedMachine; each
 * replacement clears injected faults and recorded launches and proxy requests, and sets a new base
 * for call counts. Call counts are kept per thread without a lock and summed under the mutex.
 * Injected faults are per-call FIFO queues under the mutex, with an atomic total that lets
 * enter_call skip the lock when none are queued.
 */
#include "platform/sim/machine.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "core/byte_order.hpp"
#include "core/text.hpp"
#include "platform/sim/core_audio.hpp"
#include "platform/sim/machine_json.hpp"

namespace zarn::platform::sim {
namespace {

using nlohmann::json;

using namespace machine_json;

// Converts UTF-8 to UTF-16 code units and writes each as two little-endian bytes, with no
// terminator; callers append the NULs. For example, "A" becomes 41 00.
std::vector<std::uint8_t> utf16le(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  for (const char16_t unit : core::utf8_to_utf16(text)) core::append_le16(bytes, unit);
  return bytes;
}

void append_nul16(std::vector<std::uint8_t>& bytes) {
  bytes.insert(bytes.end(), {0, 0});
}

// Two hex digits make one byte, and from_chars accepts either letter case. An odd length, or any
// pair that does not parse fully, goes to bad. Empty text gives no bytes, and "00ff10" gives 00 ff
// 10.
std::vector<std::uint8_t> from_hex(std::string_view text, const std::string& where) {
  if (text.size() % 2 != 0) bad(where, "hex text has an odd length");
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::uint8_t byte = 0;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
    if (ec != std::errc() || end != text.data() + i + 2) bad(where, "is not hex text");
    bytes.push_back(byte);
  }
  return bytes;
}

// Accepts the short or long hive name in any letter case, such as "hklm" or "Hkey_Current_User";
// anything else gives none.
std::optional<RegistryHive> hive_from_name(std::string_view name) {
  const auto upper = [&] {
    std::string out(name);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }();
  if (upper == "HKLM" || upper == "HKEY_LOCAL_MACHINE") return RegistryHive::LocalMachine;
  if (upper == "HKCU" || upper == "HKEY_CURRENT_USER") return RegistryHive::CurrentUser;
  return std::nullopt;
}

// The type is one of five names or any 32-bit number. Data comes either verbatim from hex, for any
// type, or from value, encoded by type. An error member may stand without data.
SimRegistryValue parse_registry_value(const json& entry, const std::string& where) {
  need_object(entry, where);
  expect_only(entry, where, {"type", "value", "hex", "error"});
  if (!entry.contains("type")) bad(member(where, "type"), "is missing");
  SimRegistryValue value;
  const json& type = entry.at("type");
  std::string type_name;
  if (type.is_string()) {
    type_name = type.get<std::string>();
    if (type_name == "sz") {
      value.type = kRegSz;
    } else if (type_name == "expand_sz") {
      value.type = kRegExpandSz;
    } else if (type_name == "multi_sz") {
      value.type = kRegMultiSz;
    } else if (type_name == "dword") {
      value.type = kRegDword;
    } else if (type_name == "binary") {
      value.type = kRegBinary;
    } else {
      bad(member(where, "type"), "is not sz, expand_sz, multi_sz, dword, binary or a number");
    }
  } else {
    value.type = need_u32(type, member(where, "type"));
  }
  if (entry.contains("error")) value.error = need_u32(entry.at("error"), member(where, "error"));

  // Hex bytes are stored exactly as written; no terminator is added even for text types.
  if (entry.contains("hex")) {
    if (entry.contains("value")) bad(where, "has both value and hex");
    value.data = from_hex(need_string(entry.at("hex"), member(where, "hex")), member(where, "hex"));
    return value;
  }
  // Without data, only an entry with an error is accepted, and its data stays empty.
  if (!entry.contains("value")) {
    if (value.error) return value;
    bad(where, "needs value or hex");
  }
  const json& data = entry.at("value");
  const std::string at = member(where, "value");
  switch (value.type) {
    case kRegSz:
    case kRegExpandSz:
      // One trailing UTF-16 NUL is added, so "ab" becomes 61 00 62 00 00 00.
      value.data = utf16le(need_string(data, at));
      append_nul16(value.data);
      break;
    case kRegMultiSz:
      if (!data.is_array()) bad(at, "must be an array of strings");
      // Each string gets its own NUL, then one more ends the list. ["a","b"] becomes 61 00 00 00
      // 62 00 00 00 00 00, and an empty array becomes just 00 00.
      for (std::size_t i = 0; i < data.size(); ++i) {
        const auto bytes = utf16le(need_string(data[i], fmt::format("{}[{}]", at, i)));
        value.data.insert(value.data.end(), bytes.begin(), bytes.end());
        append_nul16(value.data);
      }
      append_nul16(value.data);
      break;
    case kRegDword: {
      // Four little-endian bytes, so 17373 is stored as dd 43 00 00.
      core::append_le32(value.data, need_u32(data, at));
      break;
    }
    case kRegBinary:
      value.data = from_hex(need_string(data, at), at);
      break;
    // A numeric type equal to one of the five constants is encoded as that type; any other number
    // needs hex.
    default:
      bad(where, "a numeric type needs hex data");
  }
  return value;
}

// A name maps to its index in kNames, so "active" is 0 and "disconnected" is 4. A number is taken
// as it stands, with no upper bound.
std::uint32_t state_from_json(const json& state, const std::string& where) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "active", "connected", "connect-query", "shadow", "disconnected", "idle",
      "listen", "reset",     "down",          "init",   "unknown"};
  if (!state.is_string()) return need_u32(state, where);
  const auto& name = state.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<std::uint32_t>(i);
  }
  bad(where, "is not a connection state name");
}

// fail and error come as a pair: fail needs error, and error without fail is rejected. pid is
// required only when nothing fails, so {"fail":"environment-block","error":1312} leaves pid at 0.
// breakaway_error is independent of both.
SimLaunch parse_launch(const json& entry, const std::string& where) {
  need_object(entry, where);
  expect_only(entry, where, {"pid", "fail", "error", "breakaway_error"});
  SimLaunch launch;
  if (entry.contains("fail")) {
    const auto& stage = need_string(entry.at("fail"), member(where, "fail"));
    if (stage == "query-user-token") {
      launch.fail = SimLaunch::Stage::QueryUserToken;
    } else if (stage == "environment-block") {
      launch.fail = SimLaunch::Stage::EnvironmentBlock;
    } else if (stage == "create-process") {
      launch.fail = SimLaunch::Stage::CreateProcess;
    } else {
      bad(member(where, "fail"), "is not query-user-token, environment-block or create-process");
    }
    if (!entry.contains("error")) bad(member(where, "error"), "is missing");
    launch.error = need_u32(entry.at("error"), member(where, "error"));
  } else if (entry.contains("error")) {
    bad(member(where, "error"), "needs fail");
  }
  if (entry.contains("pid")) {
    launch.pid = need_u32(entry.at("pid"), member(where, "pid"));
  } else if (launch.fail == SimLaunch::Stage::None) {
    bad(member(where, "pid"), "is missing");
  }
  if (entry.contains("breakaway_error")) {
    launch.breakaway_error =
        need_u32(entry.at("breakaway_error"), member(where, "breakaway_error"));
  }
  return launch;
}

SimWtsSession parse_session(const json& entry, const std::string& where) {
  need_object(entry, where);
  expect_only(entry, where, {"id", "station", "state", "launch"});
  SimWtsSession session;
  if (!entry.contains("id")) bad(member(where, "id"), "is missing");
  session.id = need_u32(entry.at("id"), member(where, "id"));
  // An absent station becomes an empty name, while null becomes none, so the two cases differ.
  session.station = std::string();
  if (entry.contains("station")) {
    const json& station = entry.at("station");
    if (station.is_null()) {
      session.station.reset();
    } else {
      session.station = need_string(station, member(where, "station"));
    }
  }
  if (!entry.contains("state")) bad(member(where, "state"), "is missing");
  session.state = state_from_json(entry.at("state"), member(where, "state"));
  if (entry.contains("launch")) {
    session.launch = parse_launch(entry.at("launch"), member(where, "launch"));
  } else {
    // Without launch, every token query for this session fails with 1008.
    session.launch.fail = SimLaunch::Stage::QueryUserToken;
    session.launch.error = 1008;  // ERROR_NO_TOKEN: nobody is logged on
  }
  return session;
}

// Each known member is read in turn. Top-level members this code does not know are not rejected,
// and the whole document is kept in machine.document. A null os_build counts as absent.
Machine parse_document(json document, const std::filesystem::path& base_directory) {
  need_object(document, "machine");
  Machine machine;
  if (document.contains("os_build") && !document.at("os_build").is_null()) {
    machine.os_build = need_u32(document.at("os_build"), "os_build");
  }
  if (document.contains("os_error_messages")) {
    const json& messages = need_object(document.at("os_error_messages"), "os_error_messages");
    for (const auto& [code, text] : messages.items()) {
      const std::string where = member("os_error_messages", code);
      machine.os_error_messages[code_from_text(code, where)] = need_string(text, where);
    }
  }
  if (document.contains("registry")) {
    const json& hives = need_object(document.at("registry"), "registry");
    for (const auto& [hive_name, keys] : hives.items()) {
      const std::string hive_where = member("registry", hive_name);
      const auto hive = hive_from_name(hive_name);
      if (!hive) bad(hive_where, "is not HKLM or HKCU");
      need_object(keys, hive_where);
      for (const auto& [path, values] : keys.items()) {
        const std::string key_where = member(hive_where, path);
        need_object(values, key_where);
        // Hive names and key paths merge regardless of case and alias. "HKLM" and
        // "HKEY_LOCAL_MACHINE", or "Software\\X" and "software\\x", fill one key, and a later
        // value of the same name overwrites an earlier one.
        auto& key = machine.registry[*hive][path];
        for (const auto& [name, entry] : values.items()) {
          key[name] = parse_registry_value(entry, member(key_where, name));
        }
      }
    }
  }
  if (document.contains("wts_sessions")) {
    const json& sessions = document.at("wts_sessions");
    if (!sessions.is_array()) bad("wts_sessions", "must be an array");
    // Sessions keep file order, and errors name the index, such as wts_sessions[2].
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      machine.wts_sessions.push_back(
          parse_session(sessions[i], fmt::format("wts_sessions[{}]", i)));
    }
  }
  if (document.contains("audio")) {
    machine.audio = parse_audio(document.at("audio"), base_directory);
  }
  if (document.contains("proxy")) {
    machine.proxy = std::make_shared<const SimProxy>(parse_proxy(document.at("proxy")));
  }
  // The document is moved in last, after every member has been read from it.
  machine.document = std::move(document);
  return machine;
}

constexpr std::size_t kCallCount = static_cast<std::size_t>(Call::kCount);

using CallCounts = std::array<std::uint32_t, kCallCount>;

// The calls one thread has made. Only that thread writes them (the simulated devices make
// several calls per 10 ms packet: no shared write, no lock); readers add up every thread's.
struct ThreadCalls {
  ThreadCalls();
  ~ThreadCalls();  // the counts go to the state's `retired_calls`
  ThreadCalls(const ThreadCalls&) = delete;
  ThreadCalls& operator=(const ThreadCalls&) = delete;

  // Only the owning thread writes, so a relaxed load then store is enough and no read-modify-write
  // is needed. Readers on other threads may see a slightly older value.
  void count(std::size_t index) {
    auto& counter = counts[index];
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  std::array<std::atomic<std::uint32_t>, kCallCount> counts{};
};

struct State {
  std::mutex mutex;
  std::shared_ptr<const Machine> machine;        // null until first used
  std::vector<const ThreadCalls*> thread_calls;  // of the threads alive that made a call
  CallCounts retired_calls{};                    // of the threads that have ended
  // call_count subtracts these, so counts restart at zero on each replacement without touching any
  // thread's counters.
  CallCounts calls_at_reset{};                   // the totals when the machine was replaced
  std::array<std::deque<std::uint32_t>, kCallCount> faults;
  // Equals the sum of the queue sizes whenever the mutex is free. enter_call reads it without the
  // lock.
  std::atomic<std::size_t> queued_faults = 0;  // over every queue in `faults`
  std::vector<LaunchRecord> launches;
  std::vector<ProxyRequestRecord> proxy_requests;
  std::int64_t open_wts_handles = 0;
  std::int64_t open_winhttp_sessions = 0;
};

// Never destroyed: platform calls may come from threads that outlive static destruction.
State& state() {
  // A function-local static, so the first call from any thread creates the state exactly once.
  static State* const instance = new State;
  return *instance;
}

// The program's start, as near as static initialisation gets: a machine file's timed
// changes count from it.
const runtime::Instant program_started = runtime::SteadyClock::now();

// Without the variable the result is an empty machine. An unreadable or invalid file prints the
// file name and error, then aborts. Only this path starts the audio timeline, timed from
// program_started rather than from load time.
std::shared_ptr<const Machine> load_from_environment() {
  const char* file = std::getenv(std::string(kMachineVariable).c_str());
  if (file == nullptr) return std::make_shared<const Machine>();
  auto loaded = load_machine_file(file);
  if (!loaded) {
    std::fprintf(stderr, "simulated machine %s: %s\n", file, loaded.error().full().c_str());
    std::abort();
  }
  auto machine = std::make_shared<const Machine>(std::move(*loaded));
  if (machine->audio) play_timeline(machine->audio->timeline, program_started);
  return machine;
}

ThreadCalls::ThreadCalls() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.thread_calls.push_back(this);
}

// Counts are folded into retired_calls before deregistering, so totals do not drop when a thread
// ends.
ThreadCalls::~ThreadCalls() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  for (std::size_t i = 0; i < kCallCount; ++i) {
    s.retired_calls[i] += counts[i].load(std::memory_order_relaxed);
  }
  std::erase(s.thread_calls, this);
}

// Each thread that makes a call gets its own, which registers itself with the state when
// constructed.
thread_local ThreadCalls this_thread_calls;

// Calls of `index` by every thread since the process started (modulo 2^32).
std::uint32_t total_calls_locked(const State& s, std::size_t index) {
  // Sums wrap modulo 2^32, and call_count's subtraction stays correct across a wrap.
  std::uint32_t total = s.retired_calls[index];
  for (const ThreadCalls* calls : s.thread_calls) {
    total += calls->counts[index].load(std::memory_order_relaxed);
  }
  return total;
}

std::shared_ptr<const Machine> machine_locked(State& s) {
  // The lazy load runs under the mutex, so concurrent first callers load the file once.
  if (!s.machine) s.machine = load_from_environment();
  return s.machine;
}

// The machine swap and the count snapshot happen under one lock. Open handle and WinHTTP session
// counts are not reset.
void replace_locked(State& s, std::shared_ptr<const Machine> machine) {
  s.machine = std::move(machine);
  for (std::size_t i = 0; i < kCallCount; ++i) s.calls_at_reset[i] = total_calls_locked(s, i);
  for (auto& queue : s.faults) queue.clear();
  s.queued_faults.store(0);
  s.launches.clear();
  s.proxy_requests.clear();
}

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  // Letters fold per byte with std::tolower, so multi-byte UTF-8 names compare by their bytes.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Failures come out three ways: text that is not JSON, a member rejected by bad with its location,
// or a JSON type error raised while a member was read.
core::Result<Machine> parse_machine(std::string_view json_text,
                                    const std::filesystem::path& base_directory) {
  json document;
  try {
    document = json::parse(json_text);
  } catch (const json::exception& e) {
    return core::fail(fmt::format("machine file is not JSON: {}", e.what()));
  }
  try {
    return parse_document(std::move(document), base_directory);
  } catch (const Bad& e) {
    return core::fail(fmt::format("{}: {}", e.where, e.what));
  } catch (const json::exception& e) {
    return core::fail(fmt::format("machine file: {}", e.what()));
  }
}

// The file is read as binary, and relative sound paths resolve against its directory.
core::Result<Machine> load_machine_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return core::fail(fmt::format("cannot open {}", path.string()));
  std::ostringstream text;
  text << file.rdbuf();
  return parse_machine(text.str(), path.parent_path());
}

std::shared_ptr<const Machine> machine() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return machine_locked(s);
}

void set_machine(Machine machine) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  replace_locked(s, std::make_shared<const Machine>(std::move(machine)));
}

ScopedMachine::ScopedMachine(Machine machine) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // machine_locked runs first, so if nothing was loaded yet the previous machine is the one from
  // the environment.
  previous_ = machine_locked(s);
  replace_locked(s, std::make_shared<const Machine>(std::move(machine)));
}

ScopedMachine::~ScopedMachine() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Restoring clears faults and records again, so one scope's records do not leak out. Nested
  // scopes must end in reverse order.
  replace_locked(s, std::move(previous_));
}

void fail_next(Call call, std::uint32_t code, std::uint32_t times) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto& queue = s.faults[static_cast<std::size_t>(call)];
  // Appends times copies, so fail_next(c, 5, 2) makes the next two calls fail with 5. times 0
  // queues nothing.
  queue.insert(queue.end(), times, code);
  s.queued_faults += times;
}

std::optional<OsError> enter_call(Call call) {
  State& s = state();
  const auto index = static_cast<std::size_t>(call);
  // The call is counted even when an injected fault then fails it.
  this_thread_calls.count(index);
  // This fast path skips the lock when nothing is queued for any call.
  if (s.queued_faults.load() == 0) return std::nullopt;
  std::lock_guard lock(s.mutex);
  auto& queue = s.faults[index];
  if (queue.empty()) return std::nullopt;
  // Faults for one call are taken oldest first.
  const OsError error{queue.front()};
  queue.pop_front();
  --s.queued_faults;
  return error;
}

std::uint32_t call_count(Call call) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  const auto index = static_cast<std::size_t>(call);
  // Calls since the last replacement of the machine, from live and ended threads alike.
  return total_calls_locked(s, index) - s.calls_at_reset[index];
}

std::vector<LaunchRecord> recorded_launches() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.launches;
}

void record_launch(LaunchRecord record) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.launches.push_back(std::move(record));
}

std::vector<ProxyRequestRecord> recorded_proxy_requests() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.proxy_requests;
}

void record_proxy_request(ProxyRequestRecord record) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.proxy_requests.push_back(std::move(record));
}

std::int64_t open_winhttp_sessions() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.open_winhttp_sessions;
}

void adjust_open_winhttp_sessions(int delta) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.open_winhttp_sessions += delta;
}

std::int64_t open_wts_handles() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.open_wts_handles;
}

void adjust_open_wts_handles(int delta) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.open_wts_handles += delta;
}

std::optional<std::string> machine_os_error_message(std::uint32_t code) {
  // Holding the shared pointer keeps the table alive for the lookup even if the machine is
  // replaced meanwhile.
  const auto current = machine();
  const auto found = current->os_error_messages.find(code);
  if (found == current->os_error_messages.end()) return std::nullopt;
  return found->second;
}

}  // namespace zarn::platform::sim
