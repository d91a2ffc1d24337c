#pragma once

// A one-shot reply cell. The sender completes it once with a value, or is released
// without completing; the receiver polls or waits (with a deadline) and tells a value,
// a sender released without one, and a timeout apart.
//
//   auto [reply, on_reply] = OneShot<>::make();   // T defaults to std::monostate
//
// Either end may live on any thread; each end is used by one thread at a time.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "runtime/clock.hpp"
#include "runtime/waker.hpp"

namespace zarn::runtime {

enum class OneShotStatus : std::uint8_t {
  Pending,    // not settled yet (try_take only)
  Completed,  // the sender completed the cell
  Released,   // the sender was released without completing it
  TimedOut,   // the deadline passed first (wait_until only)
};

std::string_view to_string(OneShotStatus status);

template <class T>
struct OneShotResult {
  OneShotStatus status;
  // The value, present when status is Completed and the value was not taken before:
  // it is handed out once.
  std::optional<T> value;
};

namespace detail {

// The part of a cell's state that does not depend on the value type.
class OneShotCore {
 public:
  enum class Phase : std::uint8_t { Pending, Completed, Released };

  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  // Settles a pending cell and wakes the receiver; releases `lock`.
  void settle(std::unique_lock<std::mutex>& lock, Phase phase);
  // Waits until the cell is settled or the real-time deadline passes; true if settled.
  bool wait_until(std::unique_lock<std::mutex>& lock, Instant deadline);
  void attach_waker(std::optional<Waker> waker);
  void release_receiver();

  Phase phase() const { return phase_; }                 // under lock()
  bool receiver_gone() const { return receiver_gone_; }  // under lock()

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  Phase phase_ = Phase::Pending;
  bool receiver_gone_ = false;
  std::optional<Waker> waker_;
};

template <class T>
struct OneShotState : OneShotCore {
  std::optional<T> value;
};

}  // namespace detail

template <class T>
class OneShot;

template <class T = std::monostate>
class OneShotSender {
 public:
  OneShotSender() = default;  // an already released sender
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~OneShotSender() { release(); }

  // Completes the cell with `value`. False (and the value is dropped) when the cell
  // was completed or released before, or when the receiver is gone.
  bool complete(T value = T{}) {
    if (!state_) return false;
    auto lock = state_->lock();
    if (state_->phase() != Phase::Pending || state_->receiver_gone()) return false;
    state_->value.emplace(std::move(value));
    state_->settle(lock, Phase::Completed);
    state_.reset();
    return true;
  }

  // Releases the sender; a cell not completed yet settles as Released.
  void release() {
    if (!state_) return;
    auto lock = state_->lock();
    if (state_->phase() == Phase::Pending) state_->settle(lock, Phase::Released);
    lock = {};
    state_.reset();
  }

  // Whether the receiver has been released (nobody will read a value).
  bool receiver_gone() const {
    if (!state_) return true;
    auto lock = state_->lock();
    return state_->receiver_gone();
  }

  // Whether the sender can still complete the cell.
  bool active() const { return state_ != nullptr; }

 private:
  using Phase = detail::OneShotCore::Phase;
  friend class OneShot<T>;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T = std::monostate>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;  // a receiver whose sender was released
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~OneShotReceiver() {
    if (state_) state_->release_receiver();
  }

  // Pending, Completed (with the value, the first time) or Released; never waits.
  OneShotResult<T> try_take() {
    if (!state_) return {OneShotStatus::Released, std::nullopt};
    auto lock = state_->lock();
    return take();
  }
  // Waits until the cell settles: Completed or Released.
  OneShotResult<T> wait() { return wait_until(kNoDeadline); }
  // Waits until the cell settles or the real-time `deadline` passes: Completed,
  // Released or TimedOut.
  OneShotResult<T> wait_until(Instant deadline) {
    if (!state_) return {OneShotStatus::Released, std::nullopt};
    auto lock = state_->lock();
    if (!state_->wait_until(lock, deadline)) return {OneShotStatus::TimedOut, std::nullopt};
    return take();
  }

  // Wakes `waker` when the cell settles (at once if it has settled already).
  void attach_waker(Waker waker) {
    if (state_) state_->attach_waker(std::move(waker));
  }
  void detach_waker() {
    if (state_) state_->attach_waker(std::nullopt);
  }

 private:
  using Phase = detail::OneShotCore::Phase;
  friend class OneShot<T>;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

  OneShotResult<T> take() {  // under the lock
    switch (state_->phase()) {
      case Phase::Pending:
        return {OneShotStatus::Pending, std::nullopt};
      case Phase::Released:
        return {OneShotStatus::Released, std::nullopt};
      case Phase::Completed:
        break;
    }
    OneShotResult<T> result{OneShotStatus::Completed, std::move(state_->value)};
    state_->value.reset();
    return result;
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
struct OneShotEnds {
  OneShotSender<T> sender;
  OneShotReceiver<T> receiver;
};

template <class T = std::monostate>
class OneShot {
 public:
  using Sender = OneShotSender<T>;
  using Receiver = OneShotReceiver<T>;

  static OneShotEnds<T> make() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return OneShotEnds<T>{Sender(state), Receiver(state)};
  }

  OneShot() = delete;
};

}  // namespace zarn::runtime
