/*
 * Tests tray_action_worker on its own std::thread with the queue capacities the tray uses: one
 * result per action comes back in order, a throwing runner yields the panicked failure while the
 * loop goes on, and a closed result queue ends the worker.
 */
#include "support/tray/support_worker.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace zarn::host {
namespace {

struct WorkerQueues {
  TrayActionSender actions;
  TrayResultReceiver results;
  std::thread worker;
};

// The runner moves into the thread; the caller keeps the action sender and result receiver, and
// must close the actions and join before the std::thread is destroyed, or std::terminate runs.
WorkerQueues start_worker(TrayActionRunner run) {
  auto [action_sender, action_receiver] =
      runtime::BoundedQueue<TrayAction>::make(kTrayActionQueueCapacity);
  auto [result_sender, result_receiver] =
      runtime::BoundedQueue<TrayActionResult>::make(kTrayResultQueueCapacity);
  std::thread worker([actions = std::move(action_receiver), results = std::move(result_sender),
                      run = std::move(run)]() mutable {
    tray_action_worker(std::move(actions), std::move(results), run);
  });
  return WorkerQueues{std::move(action_sender), std::move(result_receiver), std::move(worker)};
}

TEST(SupportWorkerTest, RunsActionsOneAtATimeAndHandsBackEachResult) {
  std::vector<TrayAction> ran;
  // `ran` is written only on the worker thread and read after join, which orders the accesses.
  auto queues = start_worker([&ran](TrayAction action) -> TrayActionResult {
    ran.push_back(action);
    if (action == TrayAction::CopyDiagnostics) return DiagnosticsText{"report"};
    return FolderOpened{};
  });
  for (const TrayAction action : {TrayAction::OpenLogsFolder, TrayAction::CopyDiagnostics}) {
    // Each result is awaited before the next send, since the action queue holds a single item.
    ASSERT_TRUE(queues.actions.send(action).queued());
    auto result = queues.results.recv();
    ASSERT_TRUE(result.item);
    if (action == TrayAction::CopyDiagnostics) {
      EXPECT_EQ(std::get<DiagnosticsText>(*result.item).text, "report");
    } else {
      EXPECT_TRUE(std::holds_alternative<FolderOpened>(*result.item));
    }
  }
  queues.actions.close();  // the worker ends when the window's queue closes
  queues.worker.join();
  EXPECT_EQ(ran,
            (std::vector<TrayAction>{TrayAction::OpenLogsFolder, TrayAction::CopyDiagnostics}));
}

TEST(SupportWorkerTest, AnEscapingFailureBecomesSupportActionPanickedAndTheWorkerGoesOn) {
  auto queues = start_worker([](TrayAction action) -> TrayActionResult {
    if (action == TrayAction::DownloadLogs) throw std::runtime_error("boom");
    return LogsSaved{};
  });
  ASSERT_TRUE(queues.actions.send(TrayAction::DownloadLogs).queued());
  auto first = queues.results.recv();
  ASSERT_TRUE(first.item);
  const auto& failure = std::get<ActionFailed>(*first.item);
  EXPECT_EQ(failure.error.full(), "Support action panicked");
  ASSERT_TRUE(queues.actions.send(TrayAction::OpenLogsFolder).queued());
  auto second = queues.results.recv();
  ASSERT_TRUE(second.item);
  EXPECT_TRUE(std::holds_alternative<LogsSaved>(*second.item));
  queues.actions.close();
  queues.worker.join();
}

TEST(SupportWorkerTest, EndsWhenTheWindowNoLongerReadsResults) {
  auto queues = start_worker([](TrayAction) -> TrayActionResult { return LogsSaved{}; });
  // Releasing the result receiver closes the result queue, so the worker's send after the action
  // below is not queued and the worker returns.
  queues.results.release();
  ASSERT_TRUE(queues.actions.send(TrayAction::OpenLogsFolder).queued());
  queues.worker.join();  // ended by the closed result queue
  // Its end closes the action queue, so the window's next choice is refused.
  EXPECT_TRUE(queues.actions.is_closed());
}

}  // namespace
}  // namespace zarn::host
