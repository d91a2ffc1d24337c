#include "session/background_work.hpp"

#include <vector>

namespace zarn::host {

[[gnu::hot]] void spawn_deferred_tasks(Session& session) {
  // Runs before every pass of the loop: nothing is built or swapped when both are empty.
  if (session.abandoned.empty() && session.background.empty()) return;
  for (AbandonedJob& entry : std::exchange(session.abandoned, {})) {
    spawn_background_job(
        session, [job = std::move(entry.job), cancel = std::move(entry.cancel)]() mutable {
          (void)job.join();  // its outcome, with any source it opened, is released here
          cancel->store(true);
          job.abort();
        });
  }
  std::erase_if(session.background,
                [](const runtime::TaskHandle& task) { return task.finished(); });
}

void stop_in_background(Session& session, std::vector<std::unique_ptr<CaptureSource>> sources) {
  std::erase(sources, nullptr);
  if (sources.empty()) return;
  spawn_background_job(session, [sources = std::move(sources)]() mutable {
    for (std::unique_ptr<CaptureSource>& source : sources) {
      source->stop();
      source.reset();
    }
  });
}

void stop_in_background(Session& session, std::unique_ptr<CaptureSource> source) {
  std::vector<std::unique_ptr<CaptureSource>> sources;
  sources.push_back(std::move(source));
  stop_in_background(session, std::move(sources));
}

void release_background_work(Session& session) {
  // The job's own handle is kept nowhere: the host exits without waiting for it.
  (void)session.blocking().spawn(
      [abandoned = std::exchange(session.abandoned, {})](std::stop_token) mutable {
        for (AbandonedJob& entry : abandoned) {
          entry.cancel->store(true);
          entry.job.abort();
        }
        abandoned.clear();
      });
  for (const runtime::TaskHandle& task : session.background) task.abort();
  session.background.clear();
}

}  // namespace zarn::host
