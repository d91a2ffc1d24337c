/*
 * Builds the log text of each disconnect reason and implements the outbound handoff. The handoff
 * has three parts: a two-bit atomic state that defers queue wakes during a hold, a waker target
 * guarded by the mutex, and a stack of reusable frame buffers. A queue wake comes through the
 * waker that watch returns and goes to on_queue_wake. It reaches the target at once, or at release
 * if a hold is active.
 */
#include "connection/session_contract.hpp"

#include <fmt/format.h>

#include "core/redact.hpp"

namespace zarn::host {

std::string DisconnectReason::text() const {
  switch (kind) {
    case Kind::Evicted:
      return "ws-closed 4410 evicted";
    case Kind::SessionConflict:
      return "session-conflict";
    case Kind::AuthRejected:
      return "ws-auth 1008";
    case Kind::Upstream:
      return "ws-closed 1011 upstream";
    case Kind::Normal:
      return "ws-closed 1000";
    case Kind::Other:
      return fmt::format("ws-closed {} {}", code, core::redact_tokens(reason));
    case Kind::ClosedByHost:
      return "closed by host";
    case Kind::PrivacyRevoked:
      return "privacy authority revoked";
    case Kind::Socket:
      return "ws-closed: " + core::redact_tokens(reason);
    case Kind::Connect:
      return "connect: " + core::redact_tokens(fmt::format("{}: {}", connect_class, detail));
  }
  // Reached only for a kind value outside the enumerators.
  return "ws-closed";
}

[[gnu::hot]] void OutboundHandoff::hold() {
  state_.fetch_or(kHeld);
}

[[gnu::hot]] void OutboundHandoff::release() {
  // The exchange ends the hold and claims any kept wake in one atomic step, so a wake recorded
  // during the hold is given exactly once.
  if ((state_.exchange(0) & kPending) != 0) wake_target();
}

[[gnu::hot]] std::vector<std::uint8_t> OutboundHandoff::take_buffer() {
  std::lock_guard lock(mutex_);
  if (buffers_.empty()) return {};
  std::vector<std::uint8_t> buffer = std::move(buffers_.back());
  buffers_.pop_back();
  // clear keeps the capacity, so the session can write the next frame without allocating. Buffers
  // come back last in, first out.
  buffer.clear();
  return buffer;
}

// shared_from_this requires that a shared_ptr already owns this handoff.
runtime::Waker OutboundHandoff::watch(const runtime::Waker& target) {
  {
    std::lock_guard lock(mutex_);
    target_ = target;
  }
  // The queue may keep its waker after the task has gone: it keeps this alive.
  return runtime::Waker::with_callback([self = shared_from_this()] { self->on_queue_wake(); });
}

void OutboundHandoff::unwatch() {
  std::lock_guard lock(mutex_);
  target_.reset();
}

void OutboundHandoff::give_back(std::vector<std::uint8_t> buffer) {
  // A buffer with no storage is not kept. A buffer past kKeptBuffers is freed when it goes out of
  // scope here.
  if (buffer.capacity() == 0) return;
  std::lock_guard lock(mutex_);
  if (buffers_.size() < kKeptBuffers) buffers_.push_back(std::move(buffer));
}

[[gnu::hot]] void OutboundHandoff::on_queue_wake() {
  std::uint8_t state = state_.load();
  // While held, the loop sets kPending and leaves the wake to release. If release clears the state
  // between the load and the exchange, the exchange fails and reloads a state without kHeld. The
  // loop then exits to wake directly, so no wake is lost.
  while ((state & kHeld) != 0) {
    if (state_.compare_exchange_weak(state, static_cast<std::uint8_t>(state | kPending))) return;
  }
  wake_target();
}

[[gnu::hot]] void OutboundHandoff::wake_target() {
  std::optional<runtime::Waker> target;
  {
    std::lock_guard lock(mutex_);
    // The optional is copied under the lock, so unwatch may run at the same time. A wake after
    // unwatch finds it empty and does nothing.
    target = target_;
  }
  // Woken outside the lock: a waiter resumed inline may give a buffer back at once.
  if (target) target->wake();
}

}  // namespace zarn::host
