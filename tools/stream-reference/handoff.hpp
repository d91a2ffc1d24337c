#pragma once

// The reference's hand-offs between threads: a single-producer single-consumer ring of
// fixed slots (nothing allocated once built) and an eventfd that wakes its consumer.

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace zarn::reference {

// A counting wake-up: notify() from any thread, the consumer waits on fd() (poll or a
// blocking read).
class Wake {
 public:
  Wake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) throw std::runtime_error("eventfd failed");
  }
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  ~Wake() { ::close(fd_); }

  int fd() const { return fd_; }
  void notify() const {
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  // Resets the count; true when there was one.
  bool clear() const {
    std::uint64_t count = 0;
    return ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
  }

 private:
  int fd_;
};

// Slots are written in place by the producer (write_slot, then publish) and read in place
// by the consumer (read_slot, then release). A full ring refuses the producer and counts
// the refusal: a producer that does not try again has dropped what it meant to write.
template <typename T, std::size_t N>
class Ring {
 public:
  T* write_slot() {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head - tail_.load(std::memory_order_acquire) == N) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    return &slots_[head % N];
  }
  void publish() {
    head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  // The i-th slot published and not yet released (0 is the oldest), or nullptr.
  T* read_slot(std::size_t i = 0) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (head_.load(std::memory_order_acquire) - tail <= i) return nullptr;
    return &slots_[(tail + i) % N];
  }
  void release() {
    tail_.store(tail_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  // Slots refused to the producer so far; any thread may read it.
  std::uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  std::array<T, N> slots_{};
  alignas(64) std::atomic<std::size_t> head_{0};
  std::atomic<std::uint64_t> refused_{0};  // on the producer's line, written only when full
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace zarn::reference
