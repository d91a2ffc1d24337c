#include "runtime/async_wait.hpp"

namespace zarn::runtime {

namespace {

// A wait's completion handler, its type erased.
class PendingWait {
 public:
  virtual ~PendingWait() = default;
  // Hands the handler `error` on the handler's own executor, never inline: the caller may
  // be another thread, or the wait's initiation.
  virtual void complete(std::error_code error) = 0;
};

template <class Handler>
class PendingWaitOf final : public PendingWait {
 public:
  PendingWaitOf(Handler handler, const asio::any_io_executor& fallback)
      : handler_(std::move(handler)), fallback_(fallback) {}

  [[gnu::hot]] void complete(std::error_code error) override {
    auto executor = asio::get_associated_executor(handler_, fallback_);
    asio::post(executor,
               [handler = std::move(handler_), error]() mutable { std::move(handler)(error); });
  }

 private:
  Handler handler_;
  asio::any_io_executor fallback_;
};

}  // namespace

// A wake completes the waiting handler outside the lock, straight onto its executor: no
// channel, and no lock held while the runtime's worker is woken (it would find the lock
// taken the moment it resumes the coroutine).
class AsyncWaiter::Bell : public std::enable_shared_from_this<Bell> {
 public:
  explicit Bell(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  [[gnu::hot]] void ring() {
    std::unique_ptr<PendingWait> waiting;
    {
      std::lock_guard lock(mutex_);
      if (!waiting_) {
        pending_ = true;  // wakes do not count
        return;
      }
      waiting = std::move(waiting_);
    }
    waiting->complete({});
  }

  template <class Handler>
  void arm(Handler handler) {
    // Emitted on the coroutine's executor, as this runs: never while it is assigned.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([bell = shared_from_this()](asio::cancellation_type) { bell->cancel(); });
    }
    auto waiting = std::make_unique<PendingWaitOf<Handler>>(std::move(handler), executor_);
    {
      std::lock_guard lock(mutex_);
      if (!pending_) {
        waiting_ = std::move(waiting);
        return;
      }
      pending_ = false;
    }
    waiting->complete({});
  }

  // The waiting handler, if any, ends with operation_aborted.
  void cancel() {
    if (std::unique_ptr<PendingWait> waiting = take()) {
      waiting->complete(asio::error::operation_aborted);
    }
  }

  std::unique_ptr<PendingWait> take() {
    std::lock_guard lock(mutex_);
    return std::move(waiting_);
  }

 private:
  const asio::any_io_executor executor_;  // for a handler without an executor of its own
  std::mutex mutex_;
  bool pending_ = false;
  std::unique_ptr<PendingWait> waiting_;
};

AsyncWaiter::AsyncWaiter(const asio::any_io_executor& executor)
    : bell_(std::make_shared<Bell>(executor)) {
  waker_ = Waker::with_callback([bell = bell_] { bell->ring(); });
}

AsyncWaiter::~AsyncWaiter() {
  // A wait still armed goes without completing, as the coroutine's frame does.
  static_cast<void>(bell_->take());
}

asio::awaitable<void> AsyncWaiter::wait() {
  // Made before the co_await: GCC 12 destroys a closure made inside one twice.
  auto arm = [bell = bell_](auto handler) { bell->arm(std::move(handler)); };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      std::move(arm), asio::use_awaitable);
}

asio::awaitable<bool> with_timeout(Duration limit, asio::awaitable<void> operation) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (std::move(operation) || timer.async_wait(asio::use_awaitable));
  co_return result.index() == 0;
}

}  // namespace zarn::runtime
