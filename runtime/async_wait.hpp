#pragma once

// Waiting from coroutines on the runtime for the thread-side primitives: queues,
// one-shot cells and join handles. Each wait completes when its primitive is ready,
// and is cancelled like any asio operation (task abort, a lost `||` race).
//
//   using namespace asio::experimental::awaitable_operators;
//   auto next = co_await (async_recv(outbound) || timer.async_wait(asio::use_awaitable));
//
// A deadline is a race against a timer, never a sleep: `with_timeout` is that race.

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "runtime/asio.hpp"
#include "runtime/bounded_queue.hpp"
#include "runtime/clock.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/task.hpp"
#include "runtime/waker.hpp"

namespace zarn::runtime {

// The asynchronous side of a Waker: `waker()` may be attached to queues and cells (or
// woken from any thread); `wait()` completes at the next wake, at once when a wake is
// pending. Wakes do not count. Lives in one coroutine and must be destroyed before the
// executor's context.
class AsyncWaiter {
 public:
  explicit AsyncWaiter(const asio::any_io_executor& executor);
  ~AsyncWaiter();
  AsyncWaiter(const AsyncWaiter&) = delete;
  AsyncWaiter& operator=(const AsyncWaiter&) = delete;

  const Waker& waker() const { return waker_; }
  asio::awaitable<void> wait();

 private:
  // What the waker reaches: the pending wake or the waiting handler. Shared with every
  // copy of the waker, so a late wake from another thread finds it whatever became of
  // the waiter.
  class Bell;
  std::shared_ptr<Bell> bell_;
  Waker waker_;
};

namespace detail {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

// The waiting loop of the adapters below. `ready()` tries the primitive once and gives
// its result when it has one, none otherwise. The first try runs before anything is set
// up; after it, `attach(waker)` hands the primitive a waker that it wakes on every change,
// and the loop tries again after each wake. `detach()` runs however the wait ends (a
// result, cancellation, an exception).
template <class Ready, class Attach, class Detach>
auto wait_until_ready(Ready ready, Attach attach, Detach detach)
    -> asio::awaitable<typename std::invoke_result_t<Ready&>::value_type> {
  if (auto first = ready()) co_return std::move(*first);
  AsyncWaiter waiter(co_await asio::this_coro::executor);
  attach(waiter.waker());
  ScopeExit detached(std::move(detach));
  for (;;) {
    if (auto result = ready()) co_return std::move(*result);
    co_await waiter.wait();
  }
}

// The same loop over a receiving end that takes a waker (`attach_waker`, `detach_waker`):
// a queue receiver, a one-shot receiver, a join handle. `try_once(receiver)` gives the
// result when there is one, none otherwise.
template <class Receiver, class TryOnce>
auto wait_on(Receiver& receiver, TryOnce try_once) {
  return wait_until_ready([&receiver, try_once]() mutable { return try_once(receiver); },
                          [&receiver](const Waker& waker) { receiver.attach_waker(waker); },
                          [&receiver] { receiver.detach_waker(); });
}

}  // namespace detail

// The next item of the queue: Received or Closed. The receiver's waker is replaced
// while it waits and detached afterwards.
template <class T>
asio::awaitable<RecvResult<T>> async_recv(QueueReceiver<T>& receiver) {
  co_return co_await detail::wait_on(receiver,
                                     [](QueueReceiver<T>& r) -> std::optional<RecvResult<T>> {
                                       RecvResult<T> result = r.try_recv();
                                       if (result.status == RecvStatus::Empty) return std::nullopt;
                                       return result;
                                     });
}

// Completes once the queue holds an item or is closed, taking nothing: a wait that
// may lose a race to another wait without losing an item. A released receiver is
// ready at once.
template <class T>
asio::awaitable<void> async_wait_queued(QueueReceiver<T>& receiver) {
  if (receiver.capacity() == 0) co_return;  // released: its try_recv says Closed
  AsyncWaiter waiter(co_await asio::this_coro::executor);
  // The receiver wakes an attached waker at once when an item or the close is there.
  receiver.attach_waker(waiter.waker());
  detail::ScopeExit detached([&receiver] { receiver.detach_waker(); });
  co_await waiter.wait();
}

// Queues `item`, waiting for room without holding a thread: Sent, or Closed with the
// item given back.
template <class T>
[[nodiscard]] asio::awaitable<SendResult<T>> async_send(QueueSender<T>& sender, T item) {
  // A full queue wakes a sender only when asked to by the try itself.
  const Waker* watcher = nullptr;
  auto ready = [&sender, &item, &watcher]() -> std::optional<SendResult<T>> {
    SendResult<T> result = watcher != nullptr ? sender.try_send_or_watch(std::move(item), *watcher)
                                              : sender.try_send(std::move(item));
    if (result.status != SendStatus::Full) return result;
    item = std::move(*result.rejected);
    return std::nullopt;
  };
  auto attach = [&watcher](const Waker& waker) { watcher = &waker; };
  co_return co_await detail::wait_until_ready(std::move(ready), std::move(attach), [] {});
}

// The settled cell: Completed (with the value, the first time) or Released.
template <class T>
asio::awaitable<OneShotResult<T>> async_take(OneShotReceiver<T>& receiver) {
  co_return co_await detail::wait_on(receiver,
                                     [](OneShotReceiver<T>& r) -> std::optional<OneShotResult<T>> {
                                       OneShotResult<T> result = r.try_take();
                                       if (result.status == OneShotStatus::Pending)
                                         return std::nullopt;
                                       return result;
                                     });
}

// The outcome of a task (a blocking job or another coroutine).
template <class T>
[[nodiscard]] asio::awaitable<JoinResult<T>> async_join(JoinHandle<T>& handle) {
  co_return co_await detail::wait_on(handle, [](JoinHandle<T>& h) { return h.try_join(); });
}

// Runs `operation` against a timer of `limit`: its value, or nothing when the timer
// won (the operation is then cancelled). An exception of the operation propagates.
template <class T>
[[nodiscard]] asio::awaitable<std::optional<T>> with_timeout(Duration limit,
                                                             asio::awaitable<T> operation) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (std::move(operation) || timer.async_wait(asio::use_awaitable));
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  co_return std::nullopt;
}

// The same for an operation without a value: true when it finished in time.
asio::awaitable<bool> with_timeout(Duration limit, asio::awaitable<void> operation);

}  // namespace zarn::runtime
