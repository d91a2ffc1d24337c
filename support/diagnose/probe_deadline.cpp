#include "support/diagnose/probe_deadline.hpp"

namespace zarn::host::diagnose::detail {

asio::awaitable<void> wait_past_deadline(std::shared_ptr<DeadlineState> state,
                                         runtime::Duration left) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, left);
  co_await timer.async_wait(asio::use_awaitable);
  // Completions already due, the step's among them, run before the deadline counts.
  co_await asio::post(executor, asio::use_awaitable);
  state->passed = true;
}

}  // namespace zarn::host::diagnose::detail
