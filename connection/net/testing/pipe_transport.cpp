/*
 * Builds a client end and a server end over one shared, mutex-guarded State. Client writes collect
 * in pending on queue and move to written on try_flush, up to the writable cap; server sends land
 * in to_client for try_read. Each change that could satisfy a waiter calls State::wake, which
 * notifies the condition variable behind the blocking wait_for and wakes the coroutine wakers
 * parked by wait_readable or wait_writable. Free helpers decode masked client frames and build
 * unmasked server frames for tests.
 */
#include "connection/net/testing/pipe_transport.hpp"

#include <algorithm>
#include <deque>
#include <utility>

#include "runtime/async_wait.hpp"

namespace zarn::host::net::testing {

struct PipeServer::State {
  mutable std::mutex mutex;
  std::condition_variable written_cv;
  std::deque<std::uint8_t> to_client;
  bool server_ended = false;
  std::vector<std::uint8_t> pending;  // queued by the client, not yet written
  std::vector<std::uint8_t> written;
  std::optional<std::size_t> writable;
  bool client_closed = false;
  std::size_t empty_reads = 0;  // client reads that found nothing, the stream not ended
  // Every pending wait, as a socket may have several (a reader racing its queue while
  // another step waits for the same bytes).
  std::vector<runtime::Waker> readers;
  std::vector<runtime::Waker> writers;

  // Copies both waker lists under the lock and calls them only after unlocking, so no waker is
  // called with the mutex held. Readers and writers are woken alike; each waiter's own ready check
  // decides whether it proceeds.
  void wake(std::unique_lock<std::mutex>& lock) {
    std::vector<runtime::Waker> waiting = readers;
    waiting.insert(waiting.end(), writers.begin(), writers.end());
    lock.unlock();
    written_cv.notify_all();
    for (const runtime::Waker& waker : waiting) waker.wake();
  }
};

namespace {

using State = PipeServer::State;

[[nodiscard]] core::Error closed_error() {
  return core::Error("the pipe was closed", core::ErrorKind::ConnectionClosed);
}

class PipeClient : public Transport {
 public:
  explicit PipeClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

  [[nodiscard]] core::Result<> queue(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(state_->mutex);
    if (state_->client_closed) return std::unexpected(closed_error());
    state_->pending.insert(state_->pending.end(), bytes.begin(), bytes.end());
    return {};
  }

  [[nodiscard]] core::Result<bool> try_flush() override {
    std::unique_lock lock(state_->mutex);
    if (state_->client_closed) return std::unexpected(closed_error());
    std::size_t n = state_->pending.size();
    // With a cap, only that many bytes move. For example, pending 10 and writable 4 moves 4,
    // leaves 6 pending, drops the cap to 0 and returns false; wait_writable then stays pending
    // until set_writable, close or a cap above zero.
    if (state_->writable) n = std::min(n, *state_->writable);
    if (state_->writable) *state_->writable -= n;
    auto end = state_->pending.begin() + static_cast<std::ptrdiff_t>(n);
    state_->written.insert(state_->written.end(), state_->pending.begin(), end);
    state_->pending.erase(state_->pending.begin(), end);
    const bool done = state_->pending.empty();
    state_->wake(lock);
    return done;
  }

  [[nodiscard]] core::Result<ReadStep> try_read(std::span<std::uint8_t> into) override {
    std::lock_guard lock(state_->mutex);
    if (state_->client_closed) return std::unexpected(closed_error());
    const std::size_t n = std::min(into.size(), state_->to_client.size());
    std::copy_n(state_->to_client.begin(), n, into.begin());
    state_->to_client.erase(state_->to_client.begin(),
                            state_->to_client.begin() + static_cast<std::ptrdiff_t>(n));
    // A zero read after the server ended is reported as end_of_stream, not counted. Bytes still
    // queued in to_client are always returned before the end is.
    if (n == 0 && !state_->server_ended) ++state_->empty_reads;
    return ReadStep{n, n == 0 && state_->server_ended};
  }

  asio::awaitable<void> wait_writable() override {
    (void)co_await wait(
        [](const State& s) { return s.client_closed || !s.writable || *s.writable > 0; },
        &State::writers);
  }

  asio::awaitable<void> wait_readable() override {
    (void)co_await wait(
        [](const State& s) { return s.client_closed || s.server_ended || !s.to_client.empty(); },
        &State::readers);
  }

  void close() override {
    std::unique_lock lock(state_->mutex);
    state_->client_closed = true;
    state_->wake(lock);
  }

 private:
  // Passes runtime::detail::wait_until_ready three closures. The first runs the ready check under
  // the lock. The second parks the waker in the given list and remembers it in attached. The third
  // erases only that remembered waker, and does nothing when none was parked. Each closure
  // captures the shared_ptr by value, keeping the State alive as long as the closures live.
  template <class Ready>
  // Not a coroutine itself: the closures go straight into the waiting coroutine's frame.
  asio::awaitable<bool> wait(Ready ready, std::vector<runtime::Waker> State::*slot) {
    const std::shared_ptr<State>& state = state_;
    // The waker this wait attached: the only one its end removes.
    auto attached = std::make_shared<std::optional<runtime::Waker>>();
    return runtime::detail::wait_until_ready(
        [state, ready]() -> std::optional<bool> {
          std::lock_guard lock(state->mutex);
          if (ready(*state)) return true;
          return std::nullopt;
        },
        [state, slot, attached](const runtime::Waker& waker) {
          std::lock_guard lock(state->mutex);
          ((*state).*slot).push_back(waker);
          *attached = waker;
        },
        [state, slot, attached] {
          if (!*attached) return;
          std::lock_guard lock(state->mutex);
          std::erase_if((*state).*slot,
                        [&](const runtime::Waker& waker) { return waker == **attached; });
        });
  }

  std::shared_ptr<State> state_;
};

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace

// Reads the status code big-endian from the first two payload bytes and takes the rest as the
// reason. A payload shorter than two bytes, the empty one included, yields none.
std::optional<ws::CloseFrame> ClientFrame::close() const {
  if (payload.size() < 2) return std::nullopt;
  return ws::CloseFrame{static_cast<std::uint16_t>(payload[0] << 8 | payload[1]),
                        std::string(payload.begin() + 2, payload.end())};
}

std::vector<ClientFrame> decode_client_frames(std::span<const std::uint8_t> bytes) {
  std::vector<ClientFrame> frames;
  std::size_t at = 0;
  // Each pass decodes one frame. A header, extended length, mask key or payload that runs past the
  // end stops the loop, leaving that tail undecoded.
  while (bytes.size() - at >= 2) {
    const auto opcode = static_cast<ws::Opcode>(bytes[at] & 0x0F);
    std::uint64_t length = bytes[at + 1] & 0x7F;
    std::size_t header = 2;
    // Length 126 takes a 2-byte and 127 an 8-byte big-endian length after the first two bytes. For
    // example, 0xFE 0x01 0x00 gives length 256 with a 4-byte header before the key.
    if (length == 126 || length == 127) {
      const std::size_t extra = length == 126 ? 2 : 8;
      if (bytes.size() - at < header + extra) break;
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = length << 8 | bytes[at + header + i];
      header += extra;
    }
    if (bytes.size() - at < header + 4 + length) break;
    const std::size_t key_at = at + header;
    ClientFrame frame{opcode, {}};
    // Client payloads are masked: payload byte i is XORed with key byte i mod 4. The key is the
    // four bytes right after the header.
    for (std::size_t i = 0; i < length; ++i) {
      frame.payload.push_back(
          static_cast<std::uint8_t>(bytes[key_at + 4 + i] ^ bytes[key_at + i % 4]));
    }
    frames.push_back(std::move(frame));
    at = key_at + 4 + static_cast<std::size_t>(length);
  }
  return frames;
}

std::vector<std::uint8_t> server_frame(ws::Opcode opcode, std::span<const std::uint8_t> payload) {
  // Sets FIN with the opcode and leaves the mask bit clear. A payload under 126 bytes puts its
  // length in the second byte; a longer one uses 126 followed by a two-byte big-endian length.
  std::vector<std::uint8_t> frame{
      static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode))};
  if (payload.size() < 126) {
    frame.push_back(static_cast<std::uint8_t>(payload.size()));
  } else {
    frame.push_back(126);
    frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
  }
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

std::vector<std::uint8_t> server_frame(ws::Opcode opcode, std::string_view payload) {
  return server_frame(opcode, bytes_of(payload));
}

std::vector<std::uint8_t> server_close(const std::optional<ws::CloseFrame>& close) {
  std::vector<std::uint8_t> body;
  if (close) {
    body = {static_cast<std::uint8_t>(close->code >> 8),
            static_cast<std::uint8_t>(close->code & 0xFF)};
    body.insert(body.end(), close->reason.begin(), close->reason.end());
  }
  return server_frame(ws::Opcode::Close, body);
}

void PipeServer::send(std::span<const std::uint8_t> bytes) {
  std::unique_lock lock(state_->mutex);
  state_->to_client.insert(state_->to_client.end(), bytes.begin(), bytes.end());
  state_->wake(lock);
}

void PipeServer::send(std::string_view bytes) {
  send(bytes_of(bytes));
}

void PipeServer::end() {
  std::unique_lock lock(state_->mutex);
  state_->server_ended = true;
  state_->wake(lock);
}

void PipeServer::set_writable(std::optional<std::size_t> bytes) {
  std::unique_lock lock(state_->mutex);
  state_->writable = bytes;
  state_->wake(lock);
}

std::vector<std::uint8_t> PipeServer::written() const {
  std::lock_guard lock(state_->mutex);
  return state_->written;
}

std::vector<ClientFrame> PipeServer::frames() const {
  return decode_client_frames(written());
}

bool PipeServer::wait_for(const std::function<bool(const std::vector<ClientFrame>&)>& done,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The predicate re-decodes all written bytes under the lock on each notification. Each wake,
  // including every try_flush, notifies written_cv.
  return state_->written_cv.wait_for(lock, timeout,
                                     [&] { return done(decode_client_frames(state_->written)); });
}

bool PipeServer::client_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->client_closed;
}

std::size_t PipeServer::empty_reads() const {
  std::lock_guard lock(state_->mutex);
  return state_->empty_reads;
}

Pipe make_pipe() {
  auto state = std::make_shared<PipeServer::State>();
  // Both ends hold the same State through shared_ptr, so the client and the server may be
  // destroyed in either order.
  return Pipe{std::make_unique<PipeClient>(state), PipeServer(state)};
}

}  // namespace zarn::host::net::testing
