#include "runtime/async_wait.hpp"

namespace zarn::runtime {

namespace {

// A wait's completion handler, its type erased. It also holds the memory of the one
// operation that carries it to the context: a wait completes once, so one is enough,
// and the waking thread allocates nothing.
class PendingWait {
 public:
  virtual ~PendingWait() = default;
  // On a worker of the context: hands the handler `error` on the handler's own executor.
  virtual void finish(std::error_code error) = 0;

  void* take_storage(std::size_t size) {
    if (size > sizeof(storage_) || storage_used_) return ::operator new(size);
    storage_used_ = true;
    return storage_;
  }
  void give_back_storage(void* memory) {
    if (memory == storage_) {
      storage_used_ = false;
    } else {
      ::operator delete(memory);
    }
  }

 private:
  // Room for the operation asio wraps the completion in (72 bytes on a strand of an
  // io_context); a larger one, or a second, is allocated.
  alignas(std::max_align_t) std::byte storage_[128];
  bool storage_used_ = false;  // the post and the run are ordered by the context
};

// Allocates the completion's operation in its PendingWait. asio frees an operation's
// memory before it destroys the handler moved out of it, so the memory outlives its use.
template <class T>
class CompletionAllocator {
 public:
  using value_type = T;
  explicit CompletionAllocator(PendingWait& owner) : owner_(&owner) {}
  template <class U>
  CompletionAllocator(const CompletionAllocator<U>& other) : owner_(other.owner()) {}

  T* allocate(std::size_t n) { return static_cast<T*>(owner_->take_storage(n * sizeof(T))); }
  void deallocate(T* memory, std::size_t) { owner_->give_back_storage(memory); }

  PendingWait* owner() const { return owner_; }
  template <class U>
  bool operator==(const CompletionAllocator<U>& other) const {
    return owner_ == other.owner();
  }

 private:
  PendingWait* owner_;
};

template <class Handler>
class PendingWaitOf final : public PendingWait {
 public:
  PendingWaitOf(Handler handler, const asio::any_io_executor& fallback)
      : handler_(std::move(handler)), fallback_(fallback) {}

  void finish(std::error_code error) override {
    auto executor = asio::get_associated_executor(handler_, fallback_);  // before the move
    asio::dispatch(executor,
                   [handler = std::move(handler_), error]() mutable { std::move(handler)(error); });
  }

 private:
  Handler handler_;
  asio::any_io_executor fallback_;
};

// The context whose workers run a waiter's handlers, when the executor is one of this
// runtime's kinds (a strand of an io_context, or the io_context's own); none otherwise.
std::optional<asio::io_context::executor_type> context_of(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  if (const auto* plain = executor.target<asio::io_context::executor_type>()) return *plain;
  return std::nullopt;
}

// Hands `waiting` its completion, never inline: the caller may be another thread, or the
// wait's initiation. The waking thread only queues it on the context, with no executor
// copied and no strand's lock taken; the worker that runs it reaches the handler's own
// executor (the coroutine's strand).
template <class Executor>
[[gnu::hot]] void complete_on(const Executor& executor, std::unique_ptr<PendingWait> waiting,
                              std::error_code error) {
  CompletionAllocator<void> allocator(*waiting);
  asio::post(executor,
             asio::bind_allocator(allocator, [waiting = std::move(waiting), error]() mutable {
               waiting->finish(error);
             }));
}

}  // namespace

// A wake completes the waiting handler outside the lock: no channel, and no lock held
// while the runtime's worker is woken (it would find the lock taken the moment it
// resumes the coroutine).
class AsyncWaiter::Bell : public std::enable_shared_from_this<Bell> {
 public:
  explicit Bell(asio::any_io_executor executor)
      : executor_(std::move(executor)), context_(context_of(executor_)) {}

  [[gnu::hot]] void complete(std::unique_ptr<PendingWait> waiting, std::error_code error) {
    if (context_) {
      complete_on(*context_, std::move(waiting), error);
    } else {
      complete_on(executor_, std::move(waiting), error);
    }
  }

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
    complete(std::move(waiting), {});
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
    complete(std::move(waiting), {});
  }

  // The waiting handler, if any, ends with operation_aborted.
  void cancel() {
    if (std::unique_ptr<PendingWait> waiting = take()) {
      complete(std::move(waiting), asio::error::operation_aborted);
    }
  }

  std::unique_ptr<PendingWait> take() {
    std::lock_guard lock(mutex_);
    return std::move(waiting_);
  }

 private:
  const asio::any_io_executor executor_;  // for a handler without an executor of its own
  const std::optional<asio::io_context::executor_type> context_;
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
