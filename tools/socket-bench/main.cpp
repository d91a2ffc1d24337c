// The send path of the server connection against Boost.Beast: both clients send the same
// frames over TLS WebSockets to one local server in another process, and the client's CPU
// per frame is compared. See README.md beside this file.
//
//   zarn_socket_bench [--frames N] [--rounds R] [--only task|gated|beast|beast-co]
//   zarn_socket_bench --serve CERT KEY          (the server; started by the benchmark)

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
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.hpp"
#include "tools/socket-bench/beast_peer.hpp"
#include "tools/socket-bench/measure.hpp"
#include "tools/socket-bench/our_client.hpp"

extern char** environ;

namespace zarn::socket_bench {
namespace {

// One audio frame: a 22-byte header and 1024 16-bit samples.
constexpr std::size_t kFrameBytes = 2070;
// As many runtime workers as the host starts.
constexpr std::size_t kRuntimeWorkers = 2;

// What --only takes, by path.
constexpr std::array<std::string_view, 4> kPathFlags{"task", "gated", "beast", "beast-co"};

struct Options {
  std::size_t frames = 20'000;
  std::size_t rounds = 5;
  std::string only;  // one of kPathFlags: run that path alone (for a profiler)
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

struct PathResult {
  std::string name;
  std::vector<PathRun> runs;

  // The run with the least CPU in its send phase: other load on the machine only ever
  // adds to a run, so the best one is the closest to the path's own cost.
  PathRun best() const {
    return *std::ranges::min_element(runs, {},
                                     [](const PathRun& run) { return run.send.cpu_seconds; });
  }
};

double micros_per_frame(const PathRun& run) {
  return run.send.cpu_seconds * 1e6 / static_cast<double>(run.frames_sent);
}

void print_table(const std::vector<PathResult>& paths) {
  std::printf("\n%-24s %7s %8s %8s %13s %10s %10s\n", "path (best)", "frames", "wall s", "CPU s",
              "CPU us/frame", "conn ms", "conn CPU ms");
  for (const PathResult& path : paths) {
    const PathRun run = path.best();
    std::printf("%-24s %7zu %8.3f %8.3f %13.2f %10.2f %10.2f\n", path.name.c_str(), run.frames_sent,
                run.send.wall_seconds, run.send.cpu_seconds, micros_per_frame(run),
                run.connect.wall_seconds * 1e3, run.connect.cpu_seconds * 1e3);
  }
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
  std::vector<PathResult> paths{{"ours, connection task", {}},
                                {"ours, gated sends", {}},
                                {"Boost.Beast", {}},
                                {"Boost.Beast, coroutine", {}}};
  using Client = std::function<PathRun()>;
  const std::vector<Client> clients{
      [&] { return run_our_client(runtime, server.port(), frame, options.frames); },
      [&] { return run_our_gated_sends(runtime, server.port(), frame, options.frames); },
      [&] { return run_beast_client(ca_file, server.port(), frame, options.frames); },
      [&] { return run_beast_coroutine_client(ca_file, server.port(), frame, options.frames); }};

  std::printf(
      "%zu frames of %zu bytes per run, %zu rounds, client CPU = user + system of "
      "this process\n",
      options.frames, kFrameBytes, options.rounds);
  for (std::size_t round = 0; round < options.rounds; ++round) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // Alternate which path goes first, so that neither always runs on a warmer machine.
      const std::size_t which = (round % 2 == 0) ? i : paths.size() - 1 - i;
      if (!options.only.empty() && options.only != kPathFlags[which]) continue;
      PathRun run = clients[which]();
      const std::size_t received = server.frames_received();
      if (received != run.frames_sent) {
        throw std::runtime_error(paths[which].name + ": the server read " +
                                 std::to_string(received) + " of " +
                                 std::to_string(run.frames_sent) + " frames");
      }
      std::printf("  round %zu %-24s send %.3f s wall, %.3f s CPU, %.2f us/frame\n", round + 1,
                  paths[which].name.c_str(), run.send.wall_seconds, run.send.cpu_seconds,
                  micros_per_frame(run));
      paths[which].runs.push_back(run);
    }
  }
  runtime.shutdown(std::chrono::seconds(1));

  if (!options.only.empty()) return 0;
  print_table(paths);
  const double task = micros_per_frame(paths[0].best());
  const double gated = micros_per_frame(paths[1].best());
  const double beast = micros_per_frame(paths[2].best());
  const double beast_co = micros_per_frame(paths[3].best());
  auto percent = [](double ours, double theirs) { return 100.0 * (ours - theirs) / theirs; };
  // The like-for-like comparison: one sender writing frame after frame through the gate,
  // the WebSocket and TLS, as Beast's loop does through its stream.
  std::printf("verdict: ours (gated sends) costs %s Beast's: %.2f vs %.2f CPU us/frame (%+.0f%%)\n",
              gated <= beast ? "no more than" : "MORE than", gated, beast, percent(gated, beast));
  std::printf(
      "         against Beast in a coroutine (%.2f): %+.0f%%; with the connection task's\n"
      "         queue hand-off, ours is %.2f CPU us/frame (%+.0f%% against Beast's loop)\n",
      beast_co, percent(gated, beast_co), task, percent(task, beast));
  return 0;
}

std::size_t parse_count(std::string_view flag, const char* value) {
  if (value == nullptr) throw std::invalid_argument(std::string(flag) + " needs a number");
  const unsigned long parsed = std::stoul(value);
  if (parsed == 0) throw std::invalid_argument(std::string(flag) + " must be at least 1");
  return parsed;
}

}  // namespace
}  // namespace zarn::socket_bench

int main(int argc, char** argv) {
  using namespace zarn::socket_bench;
  // A peer that goes away must fail a write, not end the process.
  signal(SIGPIPE, SIG_IGN);
  try {
    if (argc == 4 && std::string_view(argv[1]) == "--serve") return serve(argv[2], argv[3]);
    Options options;
    for (int i = 1; i < argc; ++i) {
      const std::string_view flag = argv[i];
      const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
      if (flag == "--frames") {
        options.frames = parse_count(flag, value);
      } else if (flag == "--rounds") {
        options.rounds = parse_count(flag, value);
      } else if (flag == "--only" && value != nullptr &&
                 std::ranges::find(kPathFlags, std::string_view(value)) != kPathFlags.end()) {
        options.only = value;
      } else {
        std::fprintf(stderr,
                     "usage: %s [--frames N] [--rounds R] [--only task|gated|beast|beast-co]\n",
                     argv[0]);
        return 2;
      }
      ++i;
    }
    return run_benchmark(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zarn_socket_bench: %s\n", e.what());
    return 1;
  }
}
