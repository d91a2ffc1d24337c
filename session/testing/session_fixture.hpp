#pragma once

// Test helpers for the session engine: an executor that runs blocking jobs only when
// told, fake sources and socket tasks, and a session wired to a manual clock, an
// outbox whose entries the test reads, and a stdin queue the test feeds.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "audio/delivery.hpp"
#include "core/uuid.hpp"
#include "native_messaging/host_event.hpp"
#include "native_messaging/outbox.hpp"
#include "runtime/clock.hpp"
#include "session/blocking_executor.hpp"
#include "session/capture_start.hpp"
#include "session/loop.hpp"
#include "session/session.hpp"
#include "session/socket_link.hpp"

namespace zarn::host::testing {

// A task the test ends by hand; `abort` only records the request.
class ManualTask {
 public:
  ManualTask() : control_(std::make_shared<runtime::TaskControl>()) {
    auto [sender, receiver] = runtime::OneShot<runtime::JoinResult<void>>::make();
    sender_ = std::move(sender);
    receiver_ = std::move(receiver);
  }
  // The handle to give away (once).
  runtime::JoinHandle<void> handle() {
    return runtime::JoinHandle<void>(runtime::TaskHandle(control_), std::move(receiver_));
  }
  void finish() {
    sender_.complete(runtime::JoinResult<void>{});
    control_->mark_finished();
  }
  // From now on an abort ends the task at once, as a cancelled coroutine would.
  void end_when_aborted() {
    control_->set_canceller([this] { finish(); });
  }
  bool abort_requested() const { return control_->abort_requested(); }
  bool finished() const { return control_->finished(); }
  runtime::TaskHandle task() const { return runtime::TaskHandle(control_); }

 private:
  std::shared_ptr<runtime::TaskControl> control_;
  runtime::OneShotSender<runtime::JoinResult<void>> sender_;
  runtime::OneShotReceiver<runtime::JoinResult<void>> receiver_;
};

// Runs blocking jobs on the test's thread, in the order spawned, when told to.
class ManualExecutor final : public BlockingExecutor {
 public:
  runtime::JoinHandle<void> spawn(Job job) override {
    auto control = std::make_shared<runtime::TaskControl>();
    auto [sender, receiver] = runtime::OneShot<runtime::JoinResult<void>>::make();
    jobs_.push_back(Entry{control, std::move(job), std::move(sender)});
    ++spawned_;
    if (on_spawn) on_spawn();
    return runtime::JoinHandle<void>(runtime::TaskHandle(control), std::move(receiver));
  }

  // Runs every queued job, including those the jobs spawn.
  void run_all() {
    while (!jobs_.empty()) {
      Entry entry = std::move(jobs_.front());
      jobs_.pop_front();
      run(entry);
    }
  }
  std::size_t queued() const { return jobs_.size(); }
  std::size_t spawned() const { return spawned_; }

  std::function<void()> on_spawn;

 private:
  struct Entry {
    std::shared_ptr<runtime::TaskControl> control;
    Job job;
    runtime::OneShotSender<runtime::JoinResult<void>> sender;
  };

  static void run(Entry& entry) {
    runtime::JoinResult<void> outcome;
    if (entry.control->abort_requested()) {
      outcome = std::unexpected(runtime::JoinError::cancelled(entry.control->id()));
    } else {
      entry.job(entry.control->stop_token());
    }
    entry.job = nullptr;
    entry.sender.complete(std::move(outcome));
    entry.control->mark_finished();
  }

  std::deque<Entry> jobs_;
  std::size_t spawned_ = 0;
};

// A source that records its stop, and what the caller wants to know at that moment.
class FakeSource final : public CaptureSource {
 public:
  FakeSource(SourceDescription description, std::shared_ptr<int> stops,
             std::function<void()> on_stop = {})
      : description_(std::move(description)),
        stops_(std::move(stops)),
        on_stop_(std::move(on_stop)) {}
  ~FakeSource() override {
    if (!stopped_) stop();
  }
  // The session never restarts a source it was handed.
  [[nodiscard]] core::Result<audio::AudioEventQueue::Receiver> start() override {
    return core::fail("a fake source does not restart");
  }
  SourceDescription describe() const override { return description_; }
  void stop() override {
    stopped_ = true;
    ++*stops_;
    if (on_stop_) on_stop_();
  }

 private:
  SourceDescription description_;
  std::shared_ptr<int> stops_;
  std::function<void()> on_stop_;
  bool stopped_ = false;
};

// An opened source over a FakeSource, with the sending end of its event queue.
struct FakeOpened {
  OpenedSource opened;
  runtime::QueueSender<audio::AudioEvent> events;
};

inline FakeOpened fake_opened(SourceKind kind, std::string endpoint, std::shared_ptr<int> stops,
                              std::function<void()> on_stop = {}) {
  auto [sender, receiver] = audio::make_audio_event_queue();
  OpenedSource opened;
  opened.description = SourceDescription{std::move(endpoint), "Fake", std::nullopt, kind};
  opened.source =
      std::make_unique<FakeSource>(opened.description, std::move(stops), std::move(on_stop));
  opened.events = std::move(receiver);
  return FakeOpened{std::move(opened), std::move(sender)};
}

// A socket task the test drives through its ends.
struct FakeSocket {
  ConnectRequest request;
  SocketTaskEnds ends;
  std::shared_ptr<ManualTask> task;
};

class FakeServerConnector final : public ServerConnector {
 public:
  runtime::JoinHandle<void> spawn_socket_task(ConnectRequest request,
                                              SocketTaskEnds ends) override {
    auto task = std::make_shared<ManualTask>();
    runtime::JoinHandle<void> handle = task->handle();
    sockets.push_back(FakeSocket{std::move(request), std::move(ends), std::move(task)});
    return handle;
  }
  std::vector<FakeSocket> sockets;
};

// The acknowledgements a test expects.
inline Ack refusal(std::string request_id, ErrorCode code, std::string detail) {
  Ack ack;
  ack.request_id = std::move(request_id);
  ack.ok = false;
  ack.code = code;
  ack.detail = std::move(detail);
  return ack;
}
inline Ack acceptance(std::string request_id,
                      std::optional<std::uint64_t> generation = std::nullopt) {
  Ack ack;
  ack.request_id = std::move(request_id);
  ack.ok = true;
  ack.generation = generation;
  return ack;
}

// The page's messages other than statuses, for tests of what else a handler sends.
inline std::vector<std::string> without_statuses(std::vector<std::string> sent) {
  std::erase_if(sent, [](const std::string& body) {
    return body.find(R"("type":"tavrel.status")") != std::string::npos;
  });
  return sent;
}

// A page command's JSON from its type and fields (written as they stand between the
// braces), with the envelope's `incarnation` appended.
inline std::string gated(std::string_view type_and_fields, std::string_view incarnation) {
  return std::string("{") + std::string(type_and_fields) + R"(,"incarnation":")" +
         std::string(incarnation) + "\"}";
}

// Releases a paused capture the only way the page can: a resume proof quoting the
// current token, the floor revision + 1 and a status issued now.
inline void release(Capture& capture) {
  const PauseController& controller = capture.privacy.controller();
  const ResumeProof proof{controller.proof_token(), controller.floor_revision() + 1,
                          capture.privacy.issue_status()};
  if (capture.privacy.open_gate(proof)) throw std::logic_error("the release proof was refused");
}

// A page message as a test compares it: a status shortened to "status:<state>" (its
// capture, sequence and time vary), any other message as it is.
inline std::string summarize(const std::string& body) {
  constexpr std::string_view kStatus = R"("type":"tavrel.status",)";
  constexpr std::string_view kState = R"(,"state":")";
  if (body.find(kStatus) == std::string::npos) return body;
  const std::size_t from = body.find(kState) + kState.size();
  return "status:" + body.substr(from, body.find('"', from) - from);
}
inline std::vector<std::string> summarize(const std::vector<std::string>& bodies) {
  std::vector<std::string> summaries;
  for (const std::string& body : bodies) summaries.push_back(summarize(body));
  return summaries;
}

// A fixed incarnation, so expected messages can be written out.
inline core::Uuid test_incarnation() {
  return *core::Uuid::parse("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
}

// A session over a manual clock and a manual executor, its outbox read by the test.
class SessionHarness {
 public:
  SessionHarness() {
    HostIoEnds io = HostIo::make(test_incarnation());
    outbox = std::move(io.outbox);
    auto [stdin_tx, stdin_rx] = runtime::BoundedQueue<StdinEvent>::make(kStdinQueueCapacity);
    stdin = std::move(stdin_tx);
    auto tray_cell = make_tray_status_cell();
    tray = std::move(tray_cell.reader);
    SessionEnv env;
    env.clock = &clock;
    env.blocking = &executor;
    env.server = server;
    session.emplace(build_session(
        ApiHostAllowlist{{"api.tavrel.example", "*.tavrel.example"}, AllowlistSource::Default},
        new_source_selector(), io.host_io, std::move(stdin_rx), std::move(env)));
    session->tray = tray_cell.sender;
  }

  std::string incarnation() const { return test_incarnation().to_string(); }

  // The bodies queued for the page since the last call.
  std::vector<std::string> sent() {
    std::vector<std::string> bodies;
    for (;;) {
      auto next = outbox.try_recv();
      if (next.status != runtime::RecvStatus::Received) break;
      bodies.push_back(std::move(next.item->body));
    }
    return bodies;
  }

  std::string json(const HostEvent& event) const { return host_message_json(incarnation(), event); }

  void frame(std::string body) {
    // The fixture also serves the benchmarks, which have no gtest.
    if (!stdin.try_send(StdinFrame{std::move(body)}).queued()) {
      throw std::logic_error("the stdin queue refused a frame");
    }
  }
  // A command that passes the incarnation gate.
  std::string gated(std::string_view type_and_fields) const {
    return testing::gated(type_and_fields, incarnation());
  }

  // A hello with protocol 2, its replies taken.
  void accept_hello() {
    frame(R"({"type":"tavrel.hello","request_id":"h","protocol":2,"app_version":"t"})");
    run_pass();
    sent();
  }

  // Begins a capture over two fake sources and stores it, with its status tick.
  Capture& begin_fake_capture(std::function<void()> on_stop = {}) {
    FakeOpened mic = fake_opened(SourceKind::Capture, "mic-1", stops, on_stop);
    FakeOpened system = fake_opened(SourceKind::Process, "spk-1", stops, on_stop);
    mic_events = std::move(mic.events);
    system_events = std::move(system.events);
    Capture capture =
        begin_capture(*session, std::move(mic.opened), std::move(system.opened), std::nullopt,
                      core::Uuid{}, "api.tavrel.example", std::nullopt, std::nullopt);
    session->capture.emplace(std::move(capture));
    arm_status_tick(*session);
    return *session->capture;
  }

  // Opens a socket task for the capture; the fake's ends stay with the test.
  FakeSocket& open_fake_socket(bool admitted) {
    open_server_socket(*session, *session->capture, "token");
    if (admitted) on_socket_event(*session, SocketAdmitted{});
    return server->sockets.back();
  }

  // One pass of the loop; an event must be ready (the manual clock never moves by
  // itself, so a pass with nothing ready would wait for ever).
  std::optional<core::ExitCode> run_pass() { return run_one_pass(*session); }

  runtime::ManualClock clock;
  ManualExecutor executor;
  std::shared_ptr<FakeServerConnector> server = std::make_shared<FakeServerConnector>();
  runtime::QueueReceiver<OutboxEntry> outbox;
  runtime::QueueSender<StdinEvent> stdin;
  TrayStatusReader tray{make_tray_status_cell().reader};
  std::shared_ptr<int> stops = std::make_shared<int>(0);
  runtime::QueueSender<audio::AudioEvent> mic_events;
  runtime::QueueSender<audio::AudioEvent> system_events;
  std::optional<Session> session;
};

}  // namespace zarn::host::testing
