// zarn-stream-reference: the yardstick of a streaming capture's cost. It makes only the
// wake-ups a host streaming a two-channel capture needs, with the same devices, Core Audio
// calls, conversion, frames and TLS WebSocket sends, and nothing else
// (tools/bench_capture.py runs it beside the host). The devices are those of the simulated
// machine named by ZARN_TAVREL_SIM_MACHINE, as the host's are.
//
//   zarn-stream-reference --address IP --port N --name NAME --ca FILE --token TOKEN
//                         [--seconds S]
//
// Streams until standard input closes, SIGTERM or SIGINT, or for S seconds when given;
// status lines go to standard output. At the end it writes on standard error what it
// dropped (chunks, ticks, status lines). Exits 0 after a clean close, 1 when the connection
// fails, 2 on bad arguments.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "audio/capture/endpoint_client.hpp"
#include "audio/capture/inventory.hpp"
#include "audio/capture/process_loopback.hpp"
#include "audio/capture/render_sessions.hpp"
#include "platform/api/core_audio.hpp"
#include "platform/api/random.hpp"
#include "platform/api/tray_shell.hpp"
#include "session/sources/source_selector.hpp"
#include "support/tray/tray_window.hpp"
#include "tools/stream-reference/capture.hpp"
#include "tools/stream-reference/session.hpp"
#include "tools/stream-reference/socket.hpp"

namespace zarn::reference {
namespace {

struct Options {
  ServerOptions server;
  double seconds = 0;  // 0: until standard input closes
};

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--address") {
      options.server.address = value;
    } else if (name == "--port") {
      unsigned port = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (error != std::errc() || end != value.data() + value.size() || port == 0 || port > 65535) {
        return false;
      }
      options.server.port = static_cast<std::uint16_t>(port);
    } else if (name == "--name") {
      options.server.name = value;
    } else if (name == "--ca") {
      options.server.ca_file = value;
    } else if (name == "--token") {
      options.server.token = value;
    } else if (name == "--seconds") {
      options.seconds = std::strtod(value.c_str(), nullptr);
      if (!(options.seconds > 0)) return false;
    } else {
      return false;
    }
  }
  if (options.server.name.empty()) options.server.name = options.server.address;
  return argc % 2 == 1 && !options.server.address.empty() && !options.server.ca_file.empty() &&
         !options.server.token.empty();
}

// The host's tray window in outline: a hidden window whose timer fires as the host's does,
// pumped through the same simulated message calls as the host's tray (on Windows they are
// the system's work), each tick handled by doing nothing. A window that cannot be set up
// ends the run: the comparison would lack the tray's wake-ups.
void start_message_pump_thread(const char* name) {
  std::thread([name] {
    pthread_setname_np(pthread_self(), name);
    const auto fail = [name](const char* what) {
      std::fprintf(stderr, "stream-reference: %s: %s failed\n", name, what);
      std::fflush(stderr);
      std::quick_exit(1);
    };
    struct Idle final : platform::WindowMessageHandler {
      std::optional<std::intptr_t> on_message(const platform::WindowMessage&) override { return 0; }
    } idle;
    const std::u16string class_name = u"ZarnStreamReference";
    auto module = platform::module_handle();
    if (!module || !platform::register_window_class(class_name, *module)) fail("RegisterClassW");
    auto window =
        platform::create_window(class_name, u"reference", platform::kWsExToolWindow, *module);
    if (!window) fail("CreateWindowExW");
    platform::set_window_handler(*window, &idle);
    if (!platform::set_timer(*window, host::kTrayTimerId, host::kTrayTimerPeriodMs)) {
      fail("SetTimer");
    }
    platform::WindowMessage message;
    while (platform::get_message(message) > 0) {
      platform::translate_message(message);
      platform::dispatch_message(message);
    }
    fail("GetMessageW");
  }).detach();
}

// A thread in a timed wait of `period` on an event nobody sets, again and again.
void start_timed_wait_thread(const char* name, int period_ms) {
  std::thread([name, period_ms] {
    pthread_setname_np(pthread_self(), name);
    Wake never;
    pollfd wait{never.fd(), POLLIN, 0};
    for (;;) (void)::poll(&wait, 1, period_ms);
  }).detach();
}

// What the rings refused from the start until the run's end was decided (what the
// closing then refuses is not counted): the benchmark reads this line.
void report_drops(const SessionLinks& links) {
  std::fprintf(stderr,
               "stream-reference: dropped mic_chunks=%llu call_chunks=%llu ticks=%llu "
               "statuses=%llu\n",
               static_cast<unsigned long long>(links.chunks[0].refused()),
               static_cast<unsigned long long>(links.chunks[1].refused()),
               static_cast<unsigned long long>(links.batches.refused()),
               static_cast<unsigned long long>(links.statuses.refused()));
  std::fflush(stderr);
}

int run(const Options& options) {
  // SIGTERM and SIGINT arrive through a signalfd; every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  ::signal(SIGPIPE, SIG_IGN);

  const core::Uuid capture_id = platform::random_uuid();
  ServerOptions server = options.server;
  server.capture = capture_id.to_string();
  auto socket = std::make_unique<ServerSocket>();
  if (auto error = socket->open(server); !error.empty()) {
    std::fprintf(stderr, "stream-reference: %s\n", error.c_str());
    return 1;
  }

  // Shared with threads that are never joined: it lives until the process exits.
  auto* links = new SessionLinks();
  static std::atomic<bool> stop{false};
  static std::atomic<bool> closing{false};
  Wake socket_done;
  std::string socket_error;
  std::thread socket_thread([&] {
    pthread_setname_np(pthread_self(), "ref-socket");
    socket_error = socket->run(links->batches, links->batch_ready, closing);
    socket_done.notify();
  });
  start_writer(*links);
  start_session(*links, capture_id.bytes(), stop);
  // The host's sources on the simulated machine: the microphone is the communications
  // capture endpoint, the call audio the softphone's process loopback.
  auto* devices_stop = new platform::Event(platform::create_event(true, false).value());
  const auto start = [&](DeviceSpec spec, std::size_t channel) {
    const std::string name = spec.thread_name;
    auto started =
        start_device(std::move(spec), links->chunks[channel], links->chunk_arrived, *devices_stop);
    if (started) return true;
    std::fprintf(stderr, "stream-reference: %s: %s\n", name.c_str(),
                 started.error().full().c_str());
    return false;
  };
  const auto open_mic = [] {
    return audio::open_endpoint_client(std::nullopt, platform::DataFlow::Capture, false);
  };
  const auto open_call = []() -> core::Result<audio::OpenedClient> {
    const auto softphone = audio::find_softphone_session(audio::kSoftphoneImageNames);
    if (!softphone) return core::fail("no softphone session on the machine");
    return audio::open_process_loopback_client(softphone->pid);
  };
  if (!start(DeviceSpec{"ref-mic", open_mic, host::sources::mic_capture_options()}, 0) ||
      !start(DeviceSpec{"ref-call", open_call, {}}, 1)) {
    std::fflush(stderr);
    std::quick_exit(1);
  }
  start_message_pump_thread("ref-tray");
  start_timed_wait_thread("ref-routing", 250);

  pollfd waits[3] = {{socket_done.fd(), POLLIN, 0},
                     {signal_fd, POLLIN, 0},
                     {options.seconds > 0 ? -1 : STDIN_FILENO, POLLIN, 0}};
  const int timeout_ms = options.seconds > 0 ? static_cast<int>(options.seconds * 1000) : -1;
  char drained[256];
  for (;;) {
    const int ready = ::poll(waits, 3, timeout_ms);
    if (ready == 0 || waits[0].revents != 0 || waits[1].revents != 0) break;
    // Standard input: anything read is ignored; its end ends the run.
    if (waits[2].revents != 0 && ::read(STDIN_FILENO, drained, sizeof drained) <= 0) break;
  }
  report_drops(*links);
  closing.store(true);
  links->batch_ready.notify();
  socket_thread.join();
  stop.store(true);
  (void)platform::set_event(*devices_stop);
  if (!socket_error.empty()) {
    std::fprintf(stderr, "stream-reference: %s\n", socket_error.c_str());
    std::fflush(stderr);
    std::quick_exit(1);
  }
  std::quick_exit(0);
}

}  // namespace
}  // namespace zarn::reference

int main(int argc, char** argv) {
  zarn::reference::Options options;
  if (!zarn::reference::parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: zarn-stream-reference --address IP [--port N] [--name NAME] --ca FILE "
                 "--token TOKEN [--seconds S]\n");
    return 2;
  }
  return zarn::reference::run(options);
}
