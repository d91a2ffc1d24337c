// The send path of the server connection against Boost.Beast: both clients send the same
// frames over TLS WebSockets to one local server in another process, and the client's CPU
// per frame is compared. See README.md beside this file.
//
//   zarn_socket_bench [--frames N] [--rounds R] [--check | --only task|gated|beast|beast-co]
//   zarn_socket_bench --serve CERT KEY          (the server; started by the benchmark)
//
// --check makes the program exit 1 when ours (gated sends) costs more than Beast's: the
// median over rounds of the ratio of their CPU per frame is over 1.00.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.hpp"
#include "tools/socket-bench/beast_peer.hpp"
#include "tools/socket-bench/measure.hpp"
#include "tools/socket-bench/our_client.hpp"
#include "tools/socket-bench/report.hpp"

extern char** environ;

namespace zarn::socket_bench {
namespace {

// One audio frame: a 22-byte header and 1024 16-bit samples.
constexpr std::size_t kFrameBytes = 2070;
// As many runtime workers as the host starts.
constexpr std::size_t kRuntimeWorkers = 2;

// Ours (gated sends) must cost at most Beast's CPU per frame: the median of the rounds'
// ratios.
constexpr double kRatioLimit = 1.00;

// By default rounds are short and many: one path's runs differ by a fifth and more from
// one to the next even on a quiet machine, so the median needs many pairs, and the two
// runs of a short pair share more of what the machine does meanwhile. 101 rounds of
// 20000 frames take about 40 s.
struct Options {
  std::size_t frames = 20'000;
  std::size_t rounds = 101;
  std::string only;    // one of kPathFlags: run that path alone (for a profiler)
  bool check = false;  // exit 1 when the verdict says ours costs more
};

// Runs a program with its output dropped; throws when it fails.
void run_quietly(const std::vector<std::string>& argv, const std::filesystem::path& folder) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    throw std::runtime_error("failed: " + argv[0] + " " + argv[1]);
  }
}

// A test CA and a server certificate for localhost signed by it (EC P-256), made with the
// openssl command.
void make_test_pki(const std::filesystem::path& folder) {
  run_quietly({"openssl",
               "req",
               "-x509",
               "-newkey",
               "ec",
               "-pkeyopt",
               "ec_paramgen_curve:P-256",
               "-nodes",
               "-days",
               "2",
               "-subj",
               "/CN=Zarn Socket Bench CA",
               "-keyout",
               "ca.key",
               "-out",
               "ca.pem",
               "-addext",
               "basicConstraints=critical,CA:TRUE",
               "-addext",
               "keyUsage=critical,keyCertSign,cRLSign"},
              folder);
  {
    std::FILE* ext = std::fopen((folder / "leaf.ext").c_str(), "w");
    if (ext == nullptr) throw std::runtime_error("cannot write leaf.ext");
    std::fputs(
        "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
        "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n",
        ext);
    std::fclose(ext);
  }
  run_quietly({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
               "-subj", "/CN=localhost", "-keyout", "server.key", "-out", "server.csr"},
              folder);
  run_quietly({"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
               "-CAcreateserial", "-days", "2", "-extfile", "leaf.ext", "-out", "server.pem"},
              folder);
}

// The server process (this program with --serve) and the lines it prints.
class ServerProcess {
 public:
  explicit ServerProcess(const std::filesystem::path& folder) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string cert = folder / "server.pem";
    const std::string key = folder / "server.key";
    std::array<char*, 5> args{const_cast<char*>(self.c_str()), const_cast<char*>("--serve"),
                              const_cast<char*>(cert.c_str()), const_cast<char*>(key.c_str()),
                              nullptr};
    const int spawned = posix_spawn(&pid_, self.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[1]);
    output_ = fdopen(pipe_ends[0], "r");
    if (spawned != 0 || output_ == nullptr) throw std::runtime_error("could not start the server");
    const std::string first = next_line();
    if (!first.starts_with("port ")) throw std::runtime_error("server: " + first);
    port_ = static_cast<std::uint16_t>(std::stoul(first.substr(5)));
  }
  ~ServerProcess() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::fclose(output_);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t port() const { return port_; }

  // The count the server read on the last connection; throws on its error.
  std::size_t frames_received() {
    const std::string line = next_line();
    if (!line.starts_with("frames ")) throw std::runtime_error("server: " + line);
    return std::stoul(line.substr(7));
  }

 private:
  std::string next_line() {
    std::array<char, 512> line{};
    if (std::fgets(line.data(), static_cast<int>(line.size()), output_) == nullptr) {
      return "ended";
    }
    std::string text(line.data());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  pid_t pid_ = -1;
  std::FILE* output_ = nullptr;
  std::uint16_t port_ = 0;
};

// A round's order: gated sends and Beast back to back, then the other two; which of each
// pair goes first alternates from round to round, so that neither always runs on a
// warmer (or busier) machine.
std::array<Path, kPathCount> round_order(std::size_t round) {
  if (round % 2 == 0) return {kGated, kBeast, kTask, kBeastCo};
  return {kBeast, kGated, kBeastCo, kTask};
}

std::vector<std::uint8_t> make_frame() {
  std::vector<std::uint8_t> frame(kFrameBytes);
  std::uint32_t state = 0x2545F491;
  for (std::uint8_t& byte : frame) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return frame;
}

// The paths a round runs, in order: all of them, or the one --only names.
std::vector<Path> paths_of_round(const Options& options, std::size_t round) {
  const std::array<Path, kPathCount> order = round_order(round);
  if (options.only.empty()) return {order.begin(), order.end()};
  const auto only = std::ranges::find(kPathFlags, options.only) - kPathFlags.begin();
  return {static_cast<Path>(only)};
}

using Client = std::function<PathRun()>;

// Every round; with --only, that path's run alone in each.
std::vector<RoundRuns> run_rounds(const Options& options, ServerProcess& server,
                                  const std::array<Client, kPathCount>& clients) {
  std::printf(
      "%zu frames of %zu bytes per path and round, %zu rounds, client CPU = user + system of "
      "this process\n",
      options.frames, kFrameBytes, options.rounds);
  std::vector<RoundRuns> rounds(options.rounds);
  for (std::size_t round = 0; round < options.rounds; ++round) {
    const std::vector<Path> paths = paths_of_round(options, round);
    for (const Path path : paths) {
      const PathRun run = clients[path]();
      const std::size_t received = server.frames_received();
      if (received != run.frames_sent) {
        throw std::runtime_error(std::string(kPathNames[path]) + ": the server read " +
                                 std::to_string(received) + " of " +
                                 std::to_string(run.frames_sent) + " frames");
      }
      rounds[round][path] = run;
    }
    print_round(round, rounds[round], paths);
  }
  return rounds;
}

// The summary; with --check, 1 when ours (gated sends) costs more than Beast per frame.
int judge(const std::vector<RoundRuns>& rounds, const Options& options) {
  // The like-for-like comparison: one sender writing frame after frame through the gate,
  // the WebSocket and TLS, as Beast's loop does through its stream.
  const double ratio = print_summary(rounds, kRatioLimit);
  if (!options.check) return 0;
  const bool within = ratio <= kRatioLimit;
  std::printf(
      "verdict: ours (gated sends) costs %s Beast's per frame: median ratio %.3f (limit %.2f)\n",
      within ? "no more than" : "MORE than", ratio, kRatioLimit);
  return within ? 0 : 1;
}

int run_benchmark(const Options& options) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("zarn-socket-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  struct Cleanup {
    std::filesystem::path folder;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } cleanup{folder};

  make_test_pki(folder);
  const std::string ca_file = folder / "ca.pem";
  // Our TLS trusts OpenSSL's default store, which this points at the test CA only.
  setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  unsetenv("SSL_CERT_DIR");

  ServerProcess server(folder);
  auto built = runtime::Runtime::build(kRuntimeWorkers, "zarn-runtime");
  if (!built) throw std::runtime_error("runtime: " + built.error().message());
  runtime::Runtime runtime = std::move(*built);

  const std::vector<std::uint8_t> frame = make_frame();
  const std::uint16_t port = server.port();
  const std::size_t count = options.frames;
  const std::array<Client, kPathCount> clients{
      [&] { return run_our_client(runtime, port, frame, count); },
      [&] { return run_our_gated_sends(runtime, port, frame, count); },
      [&] { return run_beast_client(ca_file, port, frame, count); },
      [&] { return run_beast_coroutine_client(ca_file, port, frame, count); }};
  const std::vector<RoundRuns> rounds = run_rounds(options, server, clients);
  runtime.shutdown(std::chrono::seconds(1));
  if (!options.only.empty()) return 0;
  return judge(rounds, options);
}

std::size_t parse_count(std::string_view flag, const char* value) {
  if (value == nullptr) throw std::invalid_argument(std::string(flag) + " needs a number");
  const unsigned long parsed = std::stoul(value);
  if (parsed == 0) throw std::invalid_argument(std::string(flag) + " must be at least 1");
  return parsed;
}

// The options, or none when the command line is not one of the usage's.
std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (flag == "--check") {
      options.check = true;
      continue;
    }
    if (flag == "--frames") {
      options.frames = parse_count(flag, value);
    } else if (flag == "--rounds") {
      options.rounds = parse_count(flag, value);
    } else if (flag == "--only" && value != nullptr &&
               std::ranges::find(kPathFlags, std::string_view(value)) != kPathFlags.end()) {
      options.only = value;
    } else {
      return std::nullopt;
    }
    ++i;  // the flag's value
  }
  // A verdict compares two paths: one alone has none.
  if (options.check && !options.only.empty()) return std::nullopt;
  return options;
}

}  // namespace
}  // namespace zarn::socket_bench

int main(int argc, char** argv) {
  using namespace zarn::socket_bench;
  // A peer that goes away must fail a write, not end the process.
  signal(SIGPIPE, SIG_IGN);
  try {
    if (argc == 4 && std::string_view(argv[1]) == "--serve") return serve(argv[2], argv[3]);
    const std::optional<Options> options = parse_options(argc, argv);
    if (!options) {
      std::fprintf(
          stderr,
          "usage: %s [--frames N] [--rounds R] [--check | --only task|gated|beast|beast-co]\n",
          argv[0]);
      return 2;
    }
    return run_benchmark(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zarn_socket_bench: %s\n", e.what());
    return 1;
  }
}
