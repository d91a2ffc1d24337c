#pragma once

// The road of every host message to the page. `send_host_event` stamps an event with
// the host incarnation, serializes it on the caller's thread and queues it in the
// outbox; the "zarn-stdout" thread writes each entry as one native-messaging frame and
// flushes it before it takes the next.
//
// The outbox is bounded and fails closed: a 129th entry, or a failed write (the
// browser has gone), closes it for good and marks it failed; the session loop watches
// for that and shuts the host down. While the writer is behind, a status whose
// coalescing key equals the newest queued entry's replaces that entry's body.
//
//   StdoutWriter writer = spawn_stdout_writer();
//   send_host_event(*writer.host_io, Ack{...});
//   ...
//   close_outbox(std::move(writer));   // at exit: up to 250 ms to write what is queued

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/uuid.hpp"
#include "native_messaging/host_event.hpp"
#include "native_messaging/stdio.hpp"
#include "runtime/bounded_queue.hpp"
#include "runtime/clock.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/waker.hpp"

namespace zarn::host {

// Messages waiting for the writer. A full outbox fails instead of making the session
// loop wait for the page.
inline constexpr std::size_t kOutboxCapacity = 128;
// How long `close_outbox` lets the writer finish what is queued.
inline constexpr std::chrono::milliseconds kOutboxDrainLimit{250};

// One queued page message.
struct OutboxEntry {
  std::optional<std::string> key;  // the status coalescing key, never sent
  std::string body;                // the serialized host message: the frame body
};

struct HostIoEnds;

// Shared by the session, the writer thread and host start-up. Any thread may send.
class HostIo {
 public:
  // A new open outbox with a random incarnation (or the given one, for tests), and the
  // receiving end of its queue for the writer.
  static HostIoEnds make();
  static HostIoEnds make(core::Uuid incarnation);

  // The host incarnation: made once, stamped on every message of this HostIo.
  const core::Uuid& incarnation() const { return incarnation_; }
  // Its 36-character lower-case text, compared with the page's incarnations.
  std::string incarnation_text() const { return incarnation_.to_string(); }

  // Queues a serialized message (`route_host_event`). Dropped when the outbox is
  // closed; fails the outbox when it would be the 129th entry and does not replace
  // the newest one. Never waits for the writer.
  void route(std::optional<std::string> key, std::string body);

  // True when `entries` more entries fit now (or the outbox is closed, so nothing would
  // be queued); otherwise `waker` is woken once as soon as the writer takes an entry or
  // the outbox closes. The session loop takes a page command only when the entries it
  // can produce fit: a burst of commands then waits in the stdin queue, holding the
  // browser back, instead of failing the outbox.
  bool has_room_for(std::size_t entries, const runtime::Waker& waker);

  // Whether the outbox failed (overflow or a writer error). Once true, stays true.
  bool failed() const;
  // Whether nothing more is queued (closed at exit, or failed).
  bool closed() const;
  // Wakes `waker` when the outbox fails, at once when it has failed already. A wake
  // that nobody waits for is kept by the waker, so a failure is never missed.
  // Replaces an earlier waker.
  void watch_failure(runtime::Waker waker);

  // Closes the outbox without failing it: nothing more is queued, the writer writes
  // what is queued and ends.
  void close();
  // Closes and fails the outbox (the writer could not write).
  void fail();

  explicit HostIo(core::Uuid incarnation, runtime::QueueSender<OutboxEntry> outbox);
  HostIo(const HostIo&) = delete;
  HostIo& operator=(const HostIo&) = delete;

 private:
  void fail_locked(std::unique_lock<std::mutex>& lock);

  const core::Uuid incarnation_;
  mutable std::mutex mutex_;  // guards everything below
  runtime::QueueSender<OutboxEntry> outbox_;
  bool closed_ = false;
  bool failed_ = false;
  std::optional<runtime::Waker> failure_waker_;
};

struct HostIoEnds {
  std::shared_ptr<HostIo> host_io;
  runtime::QueueReceiver<OutboxEntry> outbox;  // the writer's end
};

// Queues `event` for the page: serialized with the incarnation first, with the
// coalescing key of a status that has no detail and is not rebound. Logs DEBUG "-> page"
// with the message text (tokens redacted), also when the outbox then drops it.
void send_host_event(HostIo& host_io, HostEvent event);
void route_host_event(HostIo& host_io, std::optional<std::string> key, std::string body);

// The body of "zarn-stdout": writes every entry as one frame and flushes it, until
// the outbox is closed and empty. A failed write (or a body over the frame limit)
// fails the outbox and drops what is still queued.
void write_stdout_frames(HostIo& host_io, runtime::QueueReceiver<OutboxEntry> outbox,
                         ByteSink& sink);

// What host start-up keeps of the writer.
struct StdoutWriter {
  std::shared_ptr<HostIo> host_io;
  runtime::OneShotReceiver<> done;  // completed when the writer has finished
  std::thread thread;
};

// Makes the HostIo and starts "zarn-stdout" writing to standard output (or `sink`).
// A thread that cannot be created stops the process.
StdoutWriter spawn_stdout_writer();
StdoutWriter spawn_stdout_writer(std::unique_ptr<ByteSink> sink);

// At exit: closes the outbox and waits up to kOutboxDrainLimit of `clock` for the
// writer to finish; a writer still busy then (the browser not reading) is let go.
// True when the writer finished in time and was joined.
bool close_outbox(StdoutWriter writer);
bool close_outbox(StdoutWriter writer, const runtime::Clock& clock);

// Writes one frame at once, under an incarnation of its own: the busy presence, sent
// before (and instead of) any outbox. Only when no writer thread exists.
[[nodiscard]] IoResult<void> write_host_message_now(const HostEvent& event);
[[nodiscard]] IoResult<void> write_host_message_now(ByteSink& sink, const HostEvent& event);

}  // namespace zarn::host
