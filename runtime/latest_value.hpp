#pragma once

// A latest-value cell: the sender offers values, the reader reads whatever is current
// (on its own timer); intermediate values may never be seen. A value equal to the one
// held is not stored, so the reader can tell real changes by the version.
//
//   auto [status_tx, status_rx] = LatestValue<TrayStatus>::make(TrayStatus::Idle);

#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zarn::runtime {

namespace detail {

template <class T>
struct LatestValueState {
  explicit LatestValueState(T initial) : value(std::move(initial)) {}

  mutable std::mutex mutex;
  T value;
  std::uint64_t version = 0;  // grows by one at each stored value
};

}  // namespace detail

template <class T>
requires std::equality_comparable<T> && std::copy_constructible<T>
class LatestValue;

// The offering side; copyable, any thread.
template <class T>
class LatestValueSender {
 public:
  // Stores `value` unless it equals the value held; true when it was stored.
  bool offer(T value) const {
    std::lock_guard lock(state_->mutex);
    if (state_->value == value) return false;
    std::swap(state_->value, value);  // the old value is destroyed outside the lock
    ++state_->version;
    return true;
  }

 private:
  friend class LatestValue<T>;
  explicit LatestValueSender(std::shared_ptr<detail::LatestValueState<T>> s)
      : state_(std::move(s)) {}

  std::shared_ptr<detail::LatestValueState<T>> state_;
};

// The reading side; copyable, any thread. Each reader copy remembers the version it
// last saw for `read_if_changed`.
template <class T>
class LatestValueReader {
 public:
  // The current value.
  T read() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // The current value if a value was stored since this reader last looked through
  // `read_if_changed` (or since the cell was made, for the first call).
  std::optional<T> read_if_changed() {
    std::lock_guard lock(state_->mutex);
    if (state_->version == seen_version_) return std::nullopt;
    seen_version_ = state_->version;
    return state_->value;
  }

  // How many values have been stored since the cell was made.
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }

 private:
  friend class LatestValue<T>;
  explicit LatestValueReader(std::shared_ptr<detail::LatestValueState<T>> s)
      : state_(std::move(s)) {}

  std::shared_ptr<detail::LatestValueState<T>> state_;
  std::uint64_t seen_version_ = 0;
};

template <class T>
struct LatestValueEnds {
  LatestValueSender<T> sender;
  LatestValueReader<T> reader;
};

template <class T>
requires std::equality_comparable<T> && std::copy_constructible<T>
class LatestValue {
 public:
  static LatestValueEnds<T> make(T initial) {
    auto state = std::make_shared<detail::LatestValueState<T>>(std::move(initial));
    return LatestValueEnds<T>{LatestValueSender<T>(state), LatestValueReader<T>(state)};
  }

  LatestValue() = delete;
};

}  // namespace zarn::runtime
