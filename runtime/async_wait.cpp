#include "runtime/async_wait.hpp"

namespace zarn::runtime {

AsyncWaiter::AsyncWaiter(const asio::any_io_executor& executor)
    : channel_(std::make_unique<Channel>(executor, 1)), bell_(std::make_shared<Bell>()) {
  bell_->channel = channel_.get();
  waker_ = Waker::with_callback([bell = bell_] {
    std::lock_guard lock(bell->mutex);
    // A full buffer means a wake is pending already: wakes do not count.
    if (bell->channel != nullptr) bell->channel->try_send(std::error_code{}, true);
  });
}

AsyncWaiter::~AsyncWaiter() {
  std::lock_guard lock(bell_->mutex);
  bell_->channel = nullptr;
}

asio::awaitable<void> AsyncWaiter::wait() {
  co_await channel_->async_receive(asio::use_awaitable);
}

asio::awaitable<bool> with_timeout(Duration limit, asio::awaitable<void> operation) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (std::move(operation) || timer.async_wait(asio::use_awaitable));
  co_return result.index() == 0;
}

}  // namespace zarn::runtime
