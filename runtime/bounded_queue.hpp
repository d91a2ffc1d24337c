#pragma once

// A bounded multi-producer, single-consumer queue with split ends, like a channel.
//
//   auto [tx, rx] = BoundedQueue<StdinEvent>::make(64);
//
// - Senders are copyable handles; the queue closes when every sender has been released
//   (or one calls `close()`). The receiver still takes what was queued, then sees Closed.
// - Releasing (or closing) the receiver closes the queue for the senders: every send
//   fails with Closed and hands the item back. Items left in the queue are destroyed.
// - Every send and every close wakes the waker attached to the receiver, so one
//   consumer thread can wait on many queues at once.
// - Producers that must never wait use `try_send`, which tells Sent, Full and Closed
//   apart and gives the item back when it was not queued.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/waker.hpp"

namespace zarn::runtime {

enum class SendStatus : std::uint8_t {
  Sent,      // queued at the end
  Replaced,  // took the place of the newest queued item (try_send_or_replace only)
  Full,      // no room; the item is given back
  Closed,    // the queue is closed; the item is given back
};

enum class RecvStatus : std::uint8_t {
  Received,  // an item was taken
  Empty,     // nothing queued yet (try_recv only)
  Closed,    // closed and nothing left to take
  TimedOut,  // the deadline passed first (recv_until only)
};

std::string_view to_string(SendStatus status);
std::string_view to_string(RecvStatus status);

template <class T>
struct SendResult {
  SendStatus status;
  std::optional<T> rejected;  // the item, given back when status is Full or Closed

  bool queued() const { return status == SendStatus::Sent || status == SendStatus::Replaced; }
};

template <class T>
struct RecvResult {
  RecvStatus status;
  std::optional<T> item;  // present exactly when status is Received
};

namespace detail {

// The predicate of a plain send: nothing is replaced.
struct NoReplace {
  template <class T>
  bool operator()(const T&) const {
    return false;
  }
};

template <class T>
class QueueState {
 public:
  explicit QueueState(std::size_t capacity) : capacity_(capacity) {}

  // `replace_newest`: when set and it accepts the newest queued item, the item takes
  // that item's place. `room_waker`: when set and the queue is full, it is woken once
  // when room appears or the queue closes.
  template <class Pred>
  [[nodiscard]] SendResult<T> try_send(T& item, const Pred* replace_newest,
                                       const Waker* room_waker) {
    std::unique_lock lock(mutex_);
    if (closed_) return {SendStatus::Closed, std::move(item)};
    SendStatus status = SendStatus::Sent;
    if (replace_newest != nullptr && !items_.empty() &&
        (*replace_newest)(std::as_const(items_.back()))) {
      // The old item ends up in `item` and is destroyed by the caller, outside the lock.
      std::swap(items_.back(), item);
      status = SendStatus::Replaced;
    } else if (items_.size() >= capacity_) {
      if (room_waker != nullptr) watch_room(*room_waker);
      return {SendStatus::Full, std::move(item)};
    } else {
      items_.push_back(std::move(item));
    }
    notify_consumer(lock);
    return {status, std::nullopt};
  }

  // True when `count` more items fit (or the queue is closed, so nothing will be
  // queued); otherwise `room_waker` is woken once at the next take or close.
  bool has_room_or_watch(std::size_t count, const Waker& room_waker) {
    std::lock_guard lock(mutex_);
    if (closed_ || capacity_ - std::min(items_.size(), capacity_) >= count) return true;
    watch_room(room_waker);
    return false;
  }

  [[nodiscard]] SendResult<T> send(T& item) {
    std::unique_lock lock(mutex_);
    ++blocked_senders_;
    room_cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    --blocked_senders_;
    if (closed_) return {SendStatus::Closed, std::move(item)};
    items_.push_back(std::move(item));
    notify_consumer(lock);
    return {SendStatus::Sent, std::nullopt};
  }

  RecvResult<T> try_recv() {
    // An open empty queue answers without the lock. A send racing with this look
    // wakes the consumer's waker after it has queued, so the consumer looks again.
    if (queued_.load(std::memory_order_acquire) == 0 && !closed_.load(std::memory_order_acquire)) {
      return {RecvStatus::Empty, std::nullopt};
    }
    std::unique_lock lock(mutex_);
    return take(lock);
  }

  RecvResult<T> recv_until(Instant deadline) {
    std::unique_lock lock(mutex_);
    receiver_blocked_ = true;
    const bool ready =
        detail::wait_until(items_cv_, lock, deadline, [&] { return closed_ || !items_.empty(); });
    receiver_blocked_ = false;
    if (!ready) return {RecvStatus::TimedOut, std::nullopt};
    return take(lock);
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void release_sender() {
    std::unique_lock lock(mutex_);
    if (--senders_ == 0) close_locked(lock);
  }

  void close() {
    std::unique_lock lock(mutex_);
    close_locked(lock);
  }

  // The receiver is gone: close, and destroy what is left outside the lock.
  void release_receiver() {
    std::unique_lock lock(mutex_);
    std::deque<T> left = std::move(items_);
    items_.clear();
    queued_.store(0, std::memory_order_release);
    consumer_waker_.reset();
    close_locked(lock);
  }

  void attach_waker(Waker waker) {
    std::unique_lock lock(mutex_);
    consumer_waker_ = std::move(waker);
    if (closed_ || !items_.empty()) notify_consumer(lock);
  }

  void detach_waker() {
    std::lock_guard lock(mutex_);
    consumer_waker_.reset();
  }

  bool closed() const { return closed_.load(std::memory_order_acquire); }

  std::size_t size() const { return queued_.load(std::memory_order_acquire); }

  std::size_t capacity() const { return capacity_; }

  template <class F>
  void with_items(F&& f) const {
    std::lock_guard lock(mutex_);
    for (const T& item : items_) f(item);
  }

 private:
  RecvResult<T> take(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) {
      return {closed_ ? RecvStatus::Closed : RecvStatus::Empty, std::nullopt};
    }
    RecvResult<T> result{RecvStatus::Received, std::move(items_.front())};
    items_.pop_front();
    queued_.store(items_.size(), std::memory_order_release);
    if (room_wakers_.empty() && blocked_senders_ == 0) return result;
    std::vector<Waker> room = std::move(room_wakers_);
    room_wakers_.clear();
    const bool sender_blocked = blocked_senders_ != 0;
    lock.unlock();
    if (sender_blocked) room_cv_.notify_one();
    for (const Waker& waker : room) waker.wake();
    return result;
  }

  // A waker asking again before the next take is kept once: a sender that keeps
  // asking while the consumer is stalled must not grow the list.
  void watch_room(const Waker& waker) {
    if (std::find(room_wakers_.begin(), room_wakers_.end(), waker) == room_wakers_.end()) {
      room_wakers_.push_back(waker);
    }
  }

  void close_locked(std::unique_lock<std::mutex>& lock) {
    closed_.store(true, std::memory_order_release);
    std::vector<Waker> room = std::move(room_wakers_);
    room_wakers_.clear();
    std::optional<Waker> consumer = consumer_waker_;
    lock.unlock();
    items_cv_.notify_all();
    room_cv_.notify_all();
    for (const Waker& waker : room) waker.wake();
    if (consumer) consumer->wake();
  }

  // After an item was queued. A waker's wake costs no system call while its owner is
  // awake, so every send may wake it; the condition variable is signalled only when a
  // receiver blocks on it.
  void notify_consumer(std::unique_lock<std::mutex>& lock) {
    queued_.store(items_.size(), std::memory_order_release);
    const bool receiver_blocked = receiver_blocked_;
    std::optional<Waker> consumer = consumer_waker_;
    lock.unlock();
    if (receiver_blocked) items_cv_.notify_one();
    if (consumer) consumer->wake();
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable items_cv_;  // the receiver waits here for an item or the close
  std::condition_variable room_cv_;   // blocked senders wait here for room or the close
  std::deque<T> items_;
  // The size of items_ and closed_, written under the mutex, read without it by a
  // receiver that finds the queue empty.
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> closed_{false};
  std::size_t senders_ = 1;
  std::size_t blocked_senders_ = 0;  // senders waiting in send() for room
  bool receiver_blocked_ = false;    // the receiver waits in recv_until()
  std::optional<Waker> consumer_waker_;
  std::vector<Waker> room_wakers_;  // woken once at the next take or close
};

}  // namespace detail

template <class T>
class QueueReceiver;

// The sending end. Copies are further senders of the same queue. A sender object is
// used by one thread at a time; distinct copies may be used from distinct threads. The
// try_send calls leave the sender object itself unchanged, so several threads may make
// them on one sender at once (as callbacks that run on several threads do).
template <class T>
class QueueSender {
 public:
  QueueSender() = default;  // a released sender: every send fails with Closed
  QueueSender(const QueueSender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() { release(); }

  // Queues `item` if there is room; never waits.
  [[nodiscard]] SendResult<T> try_send(T item) {
    if (!state_) return {SendStatus::Closed, std::move(item)};
    return state_->try_send(item, static_cast<const detail::NoReplace*>(nullptr), nullptr);
  }

  // Like try_send, but when `matches_newest` accepts the newest queued item, `item`
  // replaces it in place (even when the queue is full) and the result is Replaced.
  // `matches_newest` runs under the queue's lock: it must be quick and must not touch
  // the queue.
  template <class Pred>
  [[nodiscard]] SendResult<T> try_send_or_replace(T item, Pred matches_newest) {
    if (!state_) return {SendStatus::Closed, std::move(item)};
    return state_->try_send(item, &matches_newest, nullptr);
  }

  // Like try_send; when the result is Full, `room_waker` is woken once as soon as an
  // item is taken or the queue closes (for senders that wait without a thread).
  [[nodiscard]] SendResult<T> try_send_or_watch(T item, const Waker& room_waker) {
    if (!state_) return {SendStatus::Closed, std::move(item)};
    return state_->try_send(item, static_cast<const detail::NoReplace*>(nullptr), &room_waker);
  }

  // True when `count` more items would fit now, or the queue is closed (sends would
  // fail at once, not wait); otherwise false, and `room_waker` is woken once as soon as
  // an item is taken or the queue closes. For a sender that must not start what it
  // cannot finish.
  bool has_room_or_watch(std::size_t count, const Waker& room_waker) {
    return !state_ || state_->has_room_or_watch(count, room_waker);
  }

  // Waits for room, then queues `item`: Sent, or Closed (item given back) when the
  // queue is or becomes closed. Only for threads that may block.
  [[nodiscard]] SendResult<T> send(T item) {
    if (!state_) return {SendStatus::Closed, std::move(item)};
    return state_->send(item);
  }

  // Closes the queue for every sender; the receiver still takes what is queued.
  void close() {
    if (state_) state_->close();
  }

  // Releases this sender; the queue closes when the last one is released.
  void release() {
    if (state_) {
      state_->release_sender();
      state_.reset();
    }
  }

  // Whether sends fail: the queue was closed from either side.
  bool is_closed() const { return !state_ || state_->closed(); }

 private:
  template <class U>
  friend class BoundedQueue;
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::QueueState<T>> state_;
};

// The receiving end; one consumer. Move-only.
template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;  // a released receiver: always Closed
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(attached_, other.attached_);
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  ~QueueReceiver() { release(); }

  // Takes the oldest item without waiting: Received, Empty or Closed.
  RecvResult<T> try_recv() {
    if (!state_) return {RecvStatus::Closed, std::nullopt};
    return state_->try_recv();
  }
  // Waits for an item: Received or Closed.
  RecvResult<T> recv() { return recv_until(kNoDeadline); }
  // Waits for an item until the real-time `deadline`: Received, Closed or TimedOut.
  RecvResult<T> recv_until(Instant deadline) {
    if (!state_) return {RecvStatus::Closed, std::nullopt};
    return state_->recv_until(deadline);
  }

  // Wakes `waker` at every send and close from now on (and at once when an item or the
  // close is already there). Replaces an earlier waker.
  void attach_waker(Waker waker) {
    if (!state_) return;
    attached_ = waker.id();
    state_->attach_waker(std::move(waker));
  }
  void detach_waker() {
    if (!state_) return;
    attached_ = {};
    state_->detach_waker();
  }
  // Whether `waker` is the one attached through this receiver; no lock.
  bool has_waker(const Waker& waker) const { return attached_ == waker.id(); }
  bool has_waker(const Waker::Id& waker) const { return attached_ == waker; }

  // Closes the queue: sends fail from now on; what is queued can still be taken.
  void close() {
    if (state_) state_->close();
  }
  // Releases the receiver: the queue closes and its items are destroyed.
  void release() {
    if (state_) {
      state_->release_receiver();
      state_.reset();
    }
    attached_ = {};
  }

  std::size_t size() const { return state_ ? state_->size() : 0; }
  std::size_t capacity() const { return state_ ? state_->capacity() : 0; }
  // Whether the queue is closed (no item comes any more); no lock.
  bool closed() const { return !state_ || state_->closed(); }
  // Calls `f` on each queued item, oldest first, under the queue's lock (so `f` must
  // not touch the queue).
  template <class F>
  void for_each_queued(F&& f) const {
    if (state_) state_->with_items(std::forward<F>(f));
  }

 private:
  template <class U>
  friend class BoundedQueue;
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::QueueState<T>> state_;
  // The consumer's own record of the waker it attached; the queue keeps that waker alive.
  Waker::Id attached_;
};

template <class T>
struct QueueEnds {
  QueueSender<T> sender;
  QueueReceiver<T> receiver;
};

template <class T>
class BoundedQueue {
 public:
  using Sender = QueueSender<T>;
  using Receiver = QueueReceiver<T>;

  // A new open queue holding at most `capacity` items (at least 1), with one sender.
  static QueueEnds<T> make(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("a bounded queue needs a capacity of 1 or more");
    auto state = std::make_shared<detail::QueueState<T>>(capacity);
    return QueueEnds<T>{Sender(state), Receiver(state)};
  }

  BoundedQueue() = delete;
};

}  // namespace zarn::runtime
