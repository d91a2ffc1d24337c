#pragma once

// One step of a probe against what is left of its budget. The step is started before
// the deadline is looked at, so with no time left it still runs up to its first wait; and
// when the deadline passes, completions already due are let run first, so a step that
// completes together with its deadline counts as completed.

#include <memory>
#include <optional>
#include <utility>

#include "runtime/asio.hpp"
#include "runtime/clock.hpp"

namespace zarn::host::diagnose {

namespace detail {

struct DeadlineState {
  bool passed = false;  // set once the deadline is found passed and the step not done
};

template <class T>
asio::awaitable<void> run_step(std::shared_ptr<DeadlineState> state, std::optional<T>* value,
                               asio::awaitable<T> step) {
  T result = co_await std::move(step);
  if (!state->passed) value->emplace(std::move(result));
}

asio::awaitable<void> wait_past_deadline(std::shared_ptr<DeadlineState> state,
                                         runtime::Duration left);

}  // namespace detail

// The step's value, or none when `left` ran out first (the step is then cancelled,
// which closes whatever it holds).
template <class T>
[[nodiscard]] asio::awaitable<std::optional<T>> run_within(runtime::Duration left,
                                                           asio::awaitable<T> step) {
  using namespace asio::experimental::awaitable_operators;
  auto state = std::make_shared<detail::DeadlineState>();
  std::optional<T> value;
  auto guarded = detail::run_step(state, &value, std::move(step));
  auto deadline = detail::wait_past_deadline(state, left);
  co_await (std::move(guarded) || std::move(deadline));
  co_return value;
}

}  // namespace zarn::host::diagnose
