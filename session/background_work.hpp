#pragma once

// The session's background work: blocking jobs and tasks whose end the privacy drain
// waits for (the session's background list), and source-setup jobs that were cancelled
// but whose outcome must still be released (the abandoned list).

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "session/session.hpp"

namespace zarn::host {

// Runs `work` on the blocking pool and files the job in the background list, so that
// the privacy drain waits for it.
template <class F>
requires std::invocable<F&>
void spawn_background_job(Session& session, F work) {
  runtime::JoinHandle<void> job =
      session.blocking().spawn([work = std::move(work)](std::stop_token) mutable { work(); });
  session.background.push_back(job.task());
}

// Stops each source, then releases it, in one background job on the blocking pool:
// stopping waits for the source's capture thread. Absent sources are skipped.
void stop_in_background(Session& session, std::vector<std::unique_ptr<CaptureSource>> sources);
void stop_in_background(Session& session, std::unique_ptr<CaptureSource> source);

// Releases `value` on the blocking pool as background work: releasing a source waits
// for its capture thread.
template <class T>
void release_in_background(Session& session, T value) {
  spawn_background_job(
      session, [holder = std::make_shared<T>(std::move(value))]() mutable { holder.reset(); });
}

// Whether abandoning a setup job also aborts its task, or only sets its cancel flag and
// lets it finish by itself (a re-open past its deadline).
enum class AbortTask : std::uint8_t { Yes, No };

// Cancels a source-setup job (cancel flag set, task aborted unless told otherwise) and
// files it in the abandoned list; the slot is left empty. Nothing waits for it here.
template <class Job>
void abandon_setup_job(Session& session, std::optional<Job>& slot,
                       AbortTask abort = AbortTask::Yes) {
  if (!slot) return;
  slot->cancel->store(true);
  if (abort == AbortTask::Yes) slot->job.abort();
  session.abandoned.push_back(AbandonedJob{std::move(slot->job), std::move(slot->cancel)});
  slot.reset();
}

// Turns every abandoned source-setup job into background work that waits for it and
// releases what it produced, then drops finished tasks from the background list. Runs
// at the start of every loop pass, on every capture tick and before every drain check.
void spawn_deferred_tasks(Session& session);

// At exit: lets every abandoned job go on a blocking thread (flag set, task aborted)
// without waiting for any of them, and aborts every background task.
void release_background_work(Session& session);

}  // namespace zarn::host
