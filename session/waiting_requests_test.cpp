#include "session/waiting_requests.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/testing/log_capture.hpp"
#include "native_messaging/stdio.hpp"
#include "session/testing/fake_inventory_sources.hpp"
#include "session/testing/session_fixture.hpp"

namespace zarn::host {
namespace {

using namespace std::chrono_literals;
using testing::acceptance;
using testing::refusal;

constexpr std::string_view kToken = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJwYWdlIn0.c2lnbmF0dXJlLXRleHQ";

class InventoryRequestsTest : public ::testing::Test {
 protected:
  InventoryRequestsTest() {
    sources->endpoints = std::vector<CaptureEndpointInfo>{{"{mic}", "Mic", true, false}};
    sources->sessions = std::vector<RenderSessionInfo>{{31, "C:\\p.exe", "{spk}", "Speakers"}};
    h.session->sources = sources;
  }

  // A "tavrel.list_devices" taken by one loop pass.
  void list_devices(const std::string& request_id) {
    h.frame(R"({"type":"tavrel.list_devices","request_id":")" + request_id + "\"}");
    ASSERT_FALSE(h.run_pass());
  }
  std::optional<SessionEvent> poll() {
    return poll_session_events(*h.session, h.clock.now(), runtime::kNoDeadline);
  }
  // The answers the page gets for a request when the inventory succeeds.
  std::vector<std::string> listed(const std::string& request_id) {
    Devices devices{request_id, {{"{mic}", "Mic", true}}, {{31, "C:\\p.exe", "{spk}", "Speakers"}}};
    return {h.json(devices), h.json(acceptance(request_id))};
  }

  testing::SessionHarness h;
  std::shared_ptr<testing::FakeInventorySources> sources =
      std::make_shared<testing::FakeInventorySources>();
};

TEST_F(InventoryRequestsTest, RequestsDuringOneRunShareTheJobAndAreAnsweredInArrivalOrder) {
  for (const char* id : {"a", "b", "c"}) list_devices(id);
  EXPECT_EQ(h.executor.spawned(), 1u);
  EXPECT_TRUE(h.sent().empty());
  EXPECT_EQ(h.session->inventory_job->deadline, h.clock.now() + 10s);

  h.executor.run_all();
  ASSERT_FALSE(h.run_pass());
  std::vector<std::string> expected;
  for (const char* id : {"a", "b", "c"}) {
    for (std::string& answer : listed(id)) expected.push_back(std::move(answer));
  }
  EXPECT_EQ(h.sent(), expected);
  EXPECT_FALSE(h.session->inventory_job);
  EXPECT_EQ(sources->listings, 1);

  // The next request starts a job of its own.
  list_devices("d");
  EXPECT_EQ(h.executor.spawned(), 2u);
  h.executor.run_all();
  ASSERT_FALSE(h.run_pass());
  EXPECT_EQ(h.sent(), listed("d"));
}

TEST_F(InventoryRequestsTest, PastTheWaitingCapRequestsAreRefusedBusyAtOnce) {
  for (std::size_t i = 0; i < kMaxWaitingInventoryRequests; ++i) {
    list_devices("w" + std::to_string(i));
  }
  EXPECT_TRUE(h.sent().empty());
  for (const char* id : {"x", "y"}) {
    list_devices(id);
    EXPECT_EQ(h.sent(), (std::vector<std::string>{
                            h.json(refusal(id, ErrorCode::Busy, "too many waiting requests"))}));
  }
  EXPECT_EQ(h.session->inventory_job->waiting.size(), kMaxWaitingInventoryRequests);
  EXPECT_EQ(h.executor.spawned(), 1u);

  h.executor.run_all();
  ASSERT_FALSE(h.run_pass());
  const std::vector<std::string> sent = h.sent();
  ASSERT_EQ(sent.size(), kMaxWaitingInventoryRequests * kInventoryAnswerEntries);
  EXPECT_EQ(std::vector<std::string>(sent.end() - 2, sent.end()), listed("w31"));
  EXPECT_FALSE(h.session->host_io->failed());

  list_devices("z");
  EXPECT_EQ(h.executor.spawned(), 2u);
  EXPECT_TRUE(h.sent().empty());
}

TEST_F(InventoryRequestsTest, AnswersWaitForTheOutboxRoomTheyNeed) {
  Session& s = *h.session;
  for (std::size_t i = 0; i < kMaxWaitingInventoryRequests; ++i) {
    list_devices("w" + std::to_string(i));
  }
  // Busy refusals and other messages have filled the outbox the page is slow to read.
  const std::size_t room = kMaxWaitingInventoryRequests * kInventoryAnswerEntries - 1;
  while (s.host_io->has_room_for(room + 1, s.waker)) s.host_io->route(std::nullopt, "queued");
  h.executor.run_all();
  h.clock.advance(kJobDeadline);  // the deadline passes too while the answers wait
  EXPECT_FALSE(poll());
  EXPECT_FALSE(s.host_io->failed());
  // Nothing wakes the loop but the writer: no spinning on the passed deadline.
  EXPECT_EQ(next_session_deadline(s, runtime::kNoDeadline), runtime::kNoDeadline);
  watch_session_events(s);
  EXPECT_FALSE(s.waker.poll());

  ASSERT_EQ(h.outbox.try_recv().status, runtime::RecvStatus::Received);  // the page reads one
  EXPECT_TRUE(s.waker.poll());
  auto event = poll();
  ASSERT_TRUE(event);
  EXPECT_EQ(kind_of(*event), SessionEventKind::InventoryDone);
  EXPECT_FALSE(dispatch_session_event(s, std::move(*event)));
  EXPECT_FALSE(s.host_io->failed());
  const std::vector<std::string> sent = h.sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(sent.end() - 2, sent.end()), listed("w31"));
}

TEST_F(InventoryRequestsTest, ADeviceListBeyondOneFrameIsRefusedAndTheHostRunsOn) {
  const std::vector<CaptureEndpointInfo> usual = *sources->endpoints;
  // About 1.1 MB of endpoint names.
  std::vector<CaptureEndpointInfo> many;
  for (int i = 0; i < 1100; ++i) {
    many.push_back({"{mic-" + std::to_string(i) + "}", std::string(1000, 'm'), false, false});
  }
  sources->endpoints = many;
  for (const char* id : {"a", "b"}) list_devices(id);
  h.executor.run_all();
  ASSERT_FALSE(h.run_pass());
  EXPECT_EQ(h.sent(), (std::vector<std::string>{
                          h.json(refusal("a", ErrorCode::Failed, "device list too large")),
                          h.json(refusal("b", ErrorCode::Failed, "device list too large"))}));
  EXPECT_FALSE(h.session->host_io->failed());

  sources->endpoints = usual;
  list_devices("c");
  h.executor.run_all();
  ASSERT_FALSE(h.run_pass());
  EXPECT_EQ(h.sent(), listed("c"));
}

TEST_F(InventoryRequestsTest, AtTheDeadlineEveryRequestFailsAndTheLateJobIsDropped) {
  list_devices("a");
  h.clock.advance(5s);
  list_devices("b");
  EXPECT_EQ(next_session_deadline(*h.session, runtime::kNoDeadline), h.clock.now() + 5s);
  h.clock.advance(5s);
  ASSERT_FALSE(h.run_pass());
  EXPECT_EQ(h.sent(), (std::vector<std::string>{
                          h.json(refusal("a", ErrorCode::Failed, "inventory timed out")),
                          h.json(refusal("b", ErrorCode::Failed, "inventory timed out"))}));
  EXPECT_FALSE(h.session->inventory_job);

  list_devices("c");  // a new job; the old one was aborted and never lists
  h.executor.run_all();
  EXPECT_EQ(sources->listings, 1);
  ASSERT_FALSE(h.run_pass());
  EXPECT_EQ(h.sent(), listed("c"));
}

TEST_F(InventoryRequestsTest, FailedListingsStillAnswerOkWithEmptyLists) {
  sources->endpoints = core::fail("audio capture is not available in this version");
  sources->sessions = core::fail("audio capture is not available in this version");
  core::testing::LogCapture logs;
  list_devices("a");
  h.executor.run_all();
  ASSERT_FALSE(h.run_pass());
  EXPECT_EQ(h.sent(),
            (std::vector<std::string>{h.json(Devices{"a", {}, {}}), h.json(acceptance("a"))}));
  EXPECT_EQ(logs.find("capture device enumeration failed").size(), 1u);
  EXPECT_EQ(logs.find("render session enumeration failed").size(), 1u);
}

TEST_F(InventoryRequestsTest, AJobThatDiesFailsEveryRequestWithItsTextRedacted) {
  sources->throw_text = "driver said " + std::string(kToken);
  list_devices("a");
  list_devices("b");
  h.executor.run_all();
  ASSERT_FALSE(h.run_pass());
  const std::string detail = "blocking job panicked: driver said [redacted]";
  EXPECT_EQ(h.sent(), (std::vector<std::string>{h.json(refusal("a", ErrorCode::Failed, detail)),
                                                h.json(refusal("b", ErrorCode::Failed, detail))}));
}

// A diagnostics service whose jobs run on the harness's manual executor and give the
// report text the test set, or die with `throw_text`.
class FakeDiagnostics final : public DiagnosticsService {
 public:
  explicit FakeDiagnostics(testing::ManualExecutor& executor) : executor_(executor) {}

  runtime::JoinHandle<std::string> run_diagnose(ApiHostAllowlist allowlist) override {
    allowlists.push_back(std::move(allowlist));
    return spawn_blocking(executor_, [this](std::stop_token) {
      if (!throw_text.empty()) throw std::runtime_error(throw_text);
      return report;
    });
  }

  std::string report = R"({"protocol":3,"version":"0.5.0"})";
  std::string throw_text;
  std::vector<ApiHostAllowlist> allowlists;

 private:
  testing::ManualExecutor& executor_;
};

class DiagnosticsRequestsTest : public ::testing::Test {
 protected:
  DiagnosticsRequestsTest() { h.session->env.diagnostics = diagnostics; }

  void request(const std::string& request_id) {
    h.frame(R"({"type":"tavrel.diagnostics","request_id":")" + request_id + "\"}");
    ASSERT_FALSE(h.run_pass());
  }
  std::string answered(const std::string& request_id, const std::string& report) {
    Ack ack;
    ack.request_id = request_id;
    ack.ok = true;
    ack.detail = report;
    return h.json(ack);
  }

  testing::SessionHarness h;
  std::shared_ptr<FakeDiagnostics> diagnostics = std::make_shared<FakeDiagnostics>(h.executor);
};

TEST_F(DiagnosticsRequestsTest, RequestsDuringOneRunShareTheReportInArrivalOrder) {
  for (const char* id : {"a", "b", "c"}) request(id);
  EXPECT_EQ(h.executor.spawned(), 1u);
  ASSERT_EQ(diagnostics->allowlists.size(), 1u);
  EXPECT_EQ(diagnostics->allowlists[0].hosts, h.session->allowlist.hosts);
  EXPECT_TRUE(h.sent().empty());

  h.executor.run_all();
  ASSERT_FALSE(h.run_pass());
  EXPECT_EQ(h.sent(), (std::vector<std::string>{answered("a", diagnostics->report),
                                                answered("b", diagnostics->report),
                                                answered("c", diagnostics->report)}));
  EXPECT_FALSE(h.session->diagnostics_job);

  request("d");  // a new run
  EXPECT_EQ(h.executor.spawned(), 2u);
}

TEST_F(DiagnosticsRequestsTest, PastTheWaitingCapRequestsAreRefusedBusy) {
  for (std::size_t i = 0; i < kMaxWaitingRequests; ++i) request("w" + std::to_string(i));
  EXPECT_TRUE(h.sent().empty());
  request("x");
  EXPECT_EQ(h.sent(), (std::vector<std::string>{
                          h.json(refusal("x", ErrorCode::Busy, "too many waiting requests"))}));
  h.executor.run_all();
  ASSERT_FALSE(h.run_pass());
  EXPECT_EQ(h.sent().size(), kMaxWaitingRequests);
  EXPECT_FALSE(h.session->host_io->failed());
}

TEST_F(DiagnosticsRequestsTest, AReportBeyondOneFrameIsRefusedAndTheHostRunsOn) {
  // The answer's envelope pushes a report of exactly the frame limit over it.
  diagnostics->report = std::string(kMaxFrameBytes - 40, 'x');
  request("big");
  h.executor.run_all();
  ASSERT_FALSE(h.run_pass());
  EXPECT_EQ(h.sent(), (std::vector<std::string>{h.json(
                          refusal("big", ErrorCode::Failed, "diagnostics report too large"))}));
  EXPECT_FALSE(h.session->host_io->failed());

  // A report whose answer just fits goes out whole.
  const std::string prefix = answered("fit", "");
  diagnostics->report = std::string(kMaxFrameBytes - prefix.size(), 'y');
  request("fit");
  h.executor.run_all();
  ASSERT_FALSE(h.run_pass());
  const std::vector<std::string> sent = h.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), kMaxFrameBytes);
  EXPECT_EQ(sent[0], answered("fit", diagnostics->report));
}

TEST_F(DiagnosticsRequestsTest, AnswersWaitForTheOutboxRoomTheyNeed) {
  Session& s = *h.session;
  for (const char* id : {"a", "b"}) request(id);
  while (s.host_io->has_room_for(2, s.waker)) s.host_io->route(std::nullopt, "queued");
  h.executor.run_all();
  h.clock.advance(kJobDeadline);
  EXPECT_FALSE(poll_session_events(s, h.clock.now(), runtime::kNoDeadline));
  EXPECT_EQ(next_session_deadline(s, runtime::kNoDeadline), runtime::kNoDeadline);
  EXPECT_FALSE(s.host_io->failed());

  ASSERT_EQ(h.outbox.try_recv().status, runtime::RecvStatus::Received);  // the page reads one
  auto event = poll_session_events(s, h.clock.now(), runtime::kNoDeadline);
  ASSERT_TRUE(event);
  EXPECT_EQ(kind_of(*event), SessionEventKind::DiagnosticsDone);
  EXPECT_FALSE(dispatch_session_event(s, std::move(*event)));
  EXPECT_FALSE(s.host_io->failed());
  const std::vector<std::string> sent = h.sent();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.back(), answered("b", diagnostics->report));
}

TEST_F(DiagnosticsRequestsTest, DeadlineAndDeathFailEveryWaitingRequest) {
  request("a");
  h.clock.advance(kJobDeadline);
  ASSERT_FALSE(h.run_pass());
  EXPECT_EQ(
      h.sent(),
      (std::vector<std::string>{h.json(refusal("a", ErrorCode::Failed, "inventory timed out"))}));

  diagnostics->throw_text = "probe said " + std::string(kToken);
  request("b");
  h.executor.run_all();
  ASSERT_FALSE(h.run_pass());
  EXPECT_EQ(h.sent(),
            (std::vector<std::string>{h.json(
                refusal("b", ErrorCode::Failed, "blocking job panicked: probe said [redacted]"))}));
}

TEST_F(DiagnosticsRequestsTest, WithoutAServiceTheRequestIsRefused) {
  h.session->env.diagnostics.reset();
  request("a");
  EXPECT_EQ(h.sent(), (std::vector<std::string>{h.json(
                          refusal("a", ErrorCode::Failed, std::string(kDiagnosticsUnavailable)))}));
}

}  // namespace
}  // namespace zarn::host
