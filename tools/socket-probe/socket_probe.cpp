// zarn-socket-probe: one capture's server socket, driven from standard input, for the
// black-box tests of the server connection. It builds what the session would (the
// runtime, the socket task's queues, the privacy gate and its change counter), spawns
// the socket task through the real connector and reports on standard output.
//
//   zarn-socket-probe --host H [--port P] --token T --capture C [--incarnation U]
//                     [--mic NAME] [--softphone NAME] [--softphone-found]
//                     [--earlier-token T]...
//
// --earlier-token, once for each: a token the capture held before T, newest first, as
// after a refresh.
//
// Commands, one per line: audio, audio-stale-epoch, audio-old-changes, pause, resume,
// barrier, stop, abort. Events, one JSON object per line: admitted, reason, barrier,
// ended (then the process exits with 0).

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "connection/server_socket/connector.hpp"
#include "connection/session_contract.hpp"
#include "core/audio_frame.hpp"
#include "core/json_writer.hpp"
#include "core/os_string.hpp"
#include "logging/logging.hpp"
#include "platform/api/entry.hpp"
#include "platform/api/process.hpp"
#include "platform/api/thread.hpp"
#include "privacy/privacy_gate.hpp"
#include "runtime/bounded_queue.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace zarn;

constexpr std::size_t kRuntimeWorkers = 2;
constexpr std::size_t kSamplesPerFrame = 1024;
constexpr std::string_view kUsage =
    "usage: zarn-socket-probe --host H [--port P] --token T --capture C [--incarnation U] "
    "[--mic NAME] [--softphone NAME] [--softphone-found] [--earlier-token T]...";

std::optional<host::ConnectRequest> parse_arguments(const std::vector<core::OsString>& args) {
  host::ConnectRequest request;
  bool has_host = false, has_token = false, has_capture = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i].lossy;
    if (name == "--softphone-found") {
      request.softphone_found = true;
      continue;
    }
    if (i + 1 >= args.size()) return std::nullopt;
    ++i;
    // Control characters pass unchanged: the tests hand some over on purpose.
    const std::string& value = args[i].utf8 ? *args[i].utf8 : args[i].lossy;
    if (name == "--host") {
      request.endpoint.host = value;
      has_host = true;
    } else if (name == "--port") {
      std::uint16_t port = 0;
      const auto [end, fault] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (fault != std::errc{} || end != value.data() + value.size()) return std::nullopt;
      request.endpoint.port = port;
    } else if (name == "--token") {
      request.token = value;
      has_token = true;
    } else if (name == "--earlier-token") {
      request.earlier_tokens.push_back(value);
    } else if (name == "--capture") {
      request.capture = value;
      has_capture = true;
    } else if (name == "--incarnation") {
      request.host_incarnation = value;
    } else if (name == "--mic") {
      request.mic_name = value;
    } else if (name == "--softphone") {
      request.softphone_name = value;
    } else {
      return std::nullopt;
    }
  }
  if (!has_host || !has_token || !has_capture) return std::nullopt;
  return request;
}

// Standard output, shared by the threads that report. It also counts the barrier
// replies still awaited, so that "ended" comes after every barrier's event.
class EventWriter {
 public:
  void write(const std::string& json) {
    std::lock_guard lock(mutex_);
    std::fwrite(json.data(), 1, json.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  void barrier_sent() {
    std::lock_guard lock(mutex_);
    ++barriers_awaited_;
  }
  void barrier_settled(bool answered) {
    std::string out;
    core::JsonWriter(out)
        .begin_object()
        .key("event")
        .string("barrier")
        .key("answered")
        .boolean(answered)
        .end_object();
    write(out);
    std::lock_guard lock(mutex_);
    --barriers_awaited_;
    settled_.notify_all();
  }
  // Waits until every barrier reply has settled, or the deadline passes.
  void wait_for_barriers(runtime::Instant deadline) {
    std::unique_lock lock(mutex_);
    settled_.wait_until(lock, deadline, [&] { return barriers_awaited_ == 0; });
  }

  void event(std::string_view name) {
    std::string out;
    core::JsonWriter(out).begin_object().key("event").string(name).end_object();
    write(out);
  }

 private:
  std::mutex mutex_;
  std::condition_variable settled_;
  int barriers_awaited_ = 0;
};

// A recognisable frame: the header carries "socket-probe" and the frame's sequence
// number (big-endian) as its capture identifier; the samples are a fixed pattern with
// no zero in it.
std::vector<std::uint8_t> probe_frame(std::uint32_t sequence) {
  std::array<std::uint8_t, core::kCaptureIdBytes> id{'s', 'o', 'c', 'k', 'e', 't',
                                                     '-', 'p', 'r', 'o', 'b', 'e'};
  for (std::size_t i = 0; i < 4; ++i) {
    id[12 + i] = static_cast<std::uint8_t>(sequence >> (24 - 8 * i));
  }
  std::vector<std::int16_t> samples(kSamplesPerFrame);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(1 + (i * 37) % 30000);
  }
  return core::build_audio_frame(id, core::kAudioSourceMic, samples);
}

// What the commands act on: the gate and counter as the capture holds them, and the
// capture's end of the outbound queue.
class ProbeCapture {
 public:
  ProbeCapture(std::shared_ptr<host::PauseState> gate,
               std::shared_ptr<std::atomic<std::uint64_t>> changes, host::OutboundSender outbound,
               EventWriter& writer)
      : gate_(std::move(gate)),
        changes_(std::move(changes)),
        outbound_(std::move(outbound)),
        writer_(writer) {}

  void set_paused(bool paused) {
    gate_->begin(paused);
    changes_->fetch_add(1);
  }

  // An audio frame stamped `epoch_back` epochs and `changes_back` changes in the past.
  void send_audio(std::uint64_t epoch_back, std::uint64_t changes_back) {
    host::OutboundAudio audio{gate_->snapshot().epoch - epoch_back, probe_frame(next_sequence_++),
                              changes_->load() - changes_back};
    // A closed queue means the socket has ended; the frame then has nowhere to go.
    static_cast<void>(outbound_.send(host::OutboundItem(std::move(audio))));
  }

  void send_barrier() {
    auto [reply, on_reply] = runtime::OneShot<>::make();
    // Counted before it is queued: a queue that has already closed drops the reply, which
    // settles it unanswered, and that event must still come before "ended".
    writer_.barrier_sent();
    static_cast<void>(outbound_.send(host::OutboundItem(host::OutboundBarrier{std::move(reply)})));
    std::thread([this, on_reply = std::move(on_reply)]() mutable {
      writer_.barrier_settled(on_reply.wait().status == runtime::OneShotStatus::Completed);
    }).detach();
  }

  void stop() { outbound_.release(); }

 private:
  std::shared_ptr<host::PauseState> gate_;
  std::shared_ptr<std::atomic<std::uint64_t>> changes_;
  host::OutboundSender outbound_;
  EventWriter& writer_;
  std::uint32_t next_sequence_ = 1;
};

void report_admission(host::SocketEventReceiver events, EventWriter& writer) {
  while (true) {
    auto next = events.recv();
    if (next.status != runtime::RecvStatus::Received) return;
    if (std::holds_alternative<host::SocketAdmitted>(*next.item)) writer.event("admitted");
  }
}

std::optional<host::LogGuard> log_guard;

// Waits for the task's end, reports its reason (if it gave one) and ends the process.
[[noreturn]] void finish_after(runtime::JoinHandle<void> task, host::SocketFinalReceiver final,
                               EventWriter& writer) {
  (void)task.join();
  // The reason is offered before the task ends; the queue closes, and unanswered
  // barrier replies settle, when its frame goes.
  const runtime::Instant deadline = runtime::SteadyClock::now() + std::chrono::seconds(2);
  auto reason = final.recv_until(deadline);
  writer.wait_for_barriers(deadline);
  if (reason.status == runtime::RecvStatus::Received) {
    std::string out;
    core::JsonWriter(out)
        .begin_object()
        .key("event")
        .string("reason")
        .key("text")
        .string(reason.item->text())
        .end_object();
    writer.write(out);
  }
  writer.event("ended");
  log_guard.reset();
  // From this thread while the main thread still waits for a command: exit_process
  // flushes only stdout and stderr, never stdin, whose lock that wait holds.
  platform::exit_process(0);
}

int run_probe(host::ConnectRequest request) {
  auto built = runtime::Runtime::build(kRuntimeWorkers, "zarn-runtime", [](std::string_view name) {
    platform::set_current_thread_name(name);
  });
  if (!built) {
    std::fprintf(stderr, "could not build the runtime: %s\n", built.error().full().c_str());
    return 1;
  }
  runtime::Runtime runtime = std::move(*built);

  auto final = runtime::BoundedQueue<host::DisconnectReason>::make(host::kSocketFinalQueueCapacity);
  auto events = runtime::BoundedQueue<host::SocketEvent>::make(host::kSocketEventQueueCapacity);
  auto outbound = runtime::BoundedQueue<host::OutboundItem>::make(host::kOutboundQueueCapacity);
  auto gate = std::make_shared<host::PauseState>();
  auto changes = std::make_shared<std::atomic<std::uint64_t>>(0);

  host::SocketTaskEnds ends{std::move(final.sender), std::move(events.sender),
                            std::move(outbound.receiver), changes, gate};
  std::shared_ptr<host::ServerConnector> connector =
      host::server_socket::make_server_connector(runtime);
  runtime::JoinHandle<void> task =
      connector->spawn_socket_task(std::move(request), std::move(ends));
  const runtime::TaskHandle control = task.task();

  EventWriter writer;
  std::thread(report_admission, std::move(events.receiver), std::ref(writer)).detach();
  std::thread finisher(finish_after, std::move(task), std::move(final.receiver), std::ref(writer));

  ProbeCapture capture(gate, changes, std::move(outbound.sender), writer);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "audio") {
      capture.send_audio(0, 0);
    } else if (line == "audio-stale-epoch") {
      capture.send_audio(1, 0);
    } else if (line == "audio-old-changes") {
      capture.send_audio(0, 1);
    } else if (line == "pause") {
      capture.set_paused(true);
    } else if (line == "resume") {
      capture.set_paused(false);
    } else if (line == "barrier") {
      capture.send_barrier();
    } else if (line == "stop") {
      capture.stop();
    } else if (line == "abort") {
      control.abort();
    } else if (!line.empty()) {
      std::fprintf(stderr, "unknown command: %s\n", line.c_str());
    }
  }
  // Standard input ended: the capture lets go of its queue, as a stop does.
  capture.stop();
  finisher.join();  // never returns: the finisher ends the process
  return 0;
}

}  // namespace

int program_main(std::vector<zarn::core::OsString> args) {
  auto request = parse_arguments(args);
  if (!request) {
    std::fprintf(stderr, "%s\n", kUsage.data());
    return 2;
  }
  log_guard = zarn::host::init_logging();
  return run_probe(std::move(*request));
}
