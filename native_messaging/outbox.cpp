#include "native_messaging/outbox.hpp"

#include <cstddef>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "platform/api/random.hpp"
#include "platform/api/thread.hpp"

namespace zarn::host {
namespace {

// Room the serialized message starts with; most messages fit.
constexpr std::size_t kInitialMessageBytes = 128;

std::string serialize(const core::Uuid& incarnation, const HostEvent& event) {
  std::string body;
  body.reserve(kInitialMessageBytes);
  serialize_host_message(body, incarnation.to_string(), event);
  return body;
}

}  // namespace

HostIo::HostIo(core::Uuid incarnation, runtime::QueueSender<OutboxEntry> outbox)
    : incarnation_(incarnation), outbox_(std::move(outbox)) {}

HostIoEnds HostIo::make() {
  return make(platform::random_uuid());
}

HostIoEnds HostIo::make(core::Uuid incarnation) {
  auto queue = runtime::BoundedQueue<OutboxEntry>::make(kOutboxCapacity);
  return HostIoEnds{std::make_shared<HostIo>(incarnation, std::move(queue.sender)),
                    std::move(queue.receiver)};
}

void HostIo::route(std::optional<std::string> key, std::string body) {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  // Only the newest entry is compared; the replacement comes before the capacity test,
  // so a matching status is absorbed even by a full outbox.
  auto sent = key ? outbox_.try_send_or_replace(
                        OutboxEntry{key, std::move(body)},
                        [&key](const OutboxEntry& newest) { return newest.key == key; })
                  : outbox_.try_send(OutboxEntry{std::nullopt, std::move(body)});
  switch (sent.status) {
    case runtime::SendStatus::Sent:
    case runtime::SendStatus::Replaced:
      break;
    case runtime::SendStatus::Full:
      // What is queued is still written; the writer ends once it has drained it.
      outbox_.close();
      fail_locked(lock);
      break;
    case runtime::SendStatus::Closed:
      // The writer has gone (it released its end after a failure).
      closed_ = true;
      break;
  }
}

bool HostIo::has_room_for(std::size_t entries, const runtime::Waker& waker) {
  std::lock_guard lock(mutex_);
  return closed_ || outbox_.has_room_or_watch(entries, waker);
}

bool HostIo::failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

bool HostIo::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void HostIo::watch_failure(runtime::Waker waker) {
  std::unique_lock lock(mutex_);
  failure_waker_ = waker;
  const bool failed = failed_;
  lock.unlock();
  if (failed) waker.wake();
}

void HostIo::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  outbox_.close();
}

void HostIo::fail() {
  std::unique_lock lock(mutex_);
  fail_locked(lock);
}

void HostIo::fail_locked(std::unique_lock<std::mutex>& lock) {
  closed_ = true;
  if (failed_) return;
  failed_ = true;
  std::optional<runtime::Waker> waker = failure_waker_;
  lock.unlock();
  if (waker) waker->wake();
}

void send_host_event(HostIo& host_io, HostEvent event) {
  std::optional<std::string> key = outbox_coalescing_key(event);
  std::string body = serialize(host_io.incarnation(), event);
  route_host_event(host_io, std::move(key), std::move(body));
}

void route_host_event(HostIo& host_io, std::optional<std::string> key, std::string body) {
  // Logged before the outbox is looked at: a message it drops still shows here.
  ZARN_DEBUG(kStdioLogTarget, "-> page",
             debug("message", core::redact_tokens(core::utf8_lossy(body))));
  host_io.route(std::move(key), std::move(body));
}

void write_stdout_frames(HostIo& host_io, runtime::QueueReceiver<OutboxEntry> outbox,
                         ByteSink& sink) {
  for (;;) {
    // Closed only once the queue is empty: what was queued before the close is written.
    runtime::RecvResult<OutboxEntry> next = outbox.recv();
    if (next.status != runtime::RecvStatus::Received) break;
    // The error itself is not logged: the browser has gone, or the body was too large
    // to be a frame; either way the session shuts the host down.
    if (!write_native_frame(sink, next.item->body)) {
      host_io.fail();
      outbox.release();  // drops what is still queued; later messages are dropped too
      return;
    }
  }
  (void)sink.flush();
}

StdoutWriter spawn_stdout_writer() {
  return spawn_stdout_writer(standard_output());
}

StdoutWriter spawn_stdout_writer(std::unique_ptr<ByteSink> sink) {
  HostIoEnds ends = HostIo::make();
  auto done = runtime::OneShot<>::make();
  StdoutWriter writer{ends.host_io, std::move(done.receiver), {}};
  try {
    writer.thread = std::thread([host_io = std::move(ends.host_io), outbox = std::move(ends.outbox),
                                 sink = std::move(sink), done = std::move(done.sender)]() mutable {
      platform::set_current_thread_name("zarn-stdout");
      write_stdout_frames(*host_io, std::move(outbox), *sink);
      done.complete();
    });
  } catch (const std::system_error& error) {
    stop_on_fatal_error(fmt::format("spawn stdout writer thread: {}", error.code().message()));
  }
  return writer;
}

bool close_outbox(StdoutWriter writer) {
  return close_outbox(std::move(writer), runtime::SystemClock::instance());
}

bool close_outbox(StdoutWriter writer, const runtime::Clock& clock) {
  // The limit counts from before the close, the moment the writer starts on its last
  // stretch of work.
  const runtime::Instant deadline = runtime::saturating_add(clock.now(), kOutboxDrainLimit);
  const runtime::Waker waker(clock);
  writer.done.attach_waker(waker);
  writer.host_io->close();
  runtime::OneShotResult<std::monostate> done = writer.done.try_take();
  while (done.status == runtime::OneShotStatus::Pending &&
         waker.wait_until(deadline) == runtime::WakeReason::Woken) {
    done = writer.done.try_take();
  }
  writer.done.detach_waker();
  if (!writer.thread.joinable()) return false;
  if (done.status == runtime::OneShotStatus::Completed) {
    writer.thread.join();
    return true;
  }
  // Stuck in a write, most likely: it runs on until the process exits.
  writer.thread.detach();
  return false;
}

IoResult<void> write_host_message_now(const HostEvent& event) {
  return write_host_message_now(*standard_output(), event);
}

IoResult<void> write_host_message_now(ByteSink& sink, const HostEvent& event) {
  return write_native_frame(sink, serialize(platform::random_uuid(), event));
}

}  // namespace zarn::host
