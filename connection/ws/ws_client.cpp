#include "connection/ws/ws_client.hpp"

#include <array>
#include <utility>

#include "connection/tls/tls_stream.hpp"
#include "connection/ws/frame_writer.hpp"
#include "connection/ws/handshake_key.hpp"

namespace zarn::host::ws {

namespace {

// Bytes asked of the transport per refill. The frame reader gathers a frame across
// refills, so this sizes only the reused buffer, not a frame: one TLS record's plaintext.
constexpr std::size_t kTransportReadChunk = tls::kRecordPlaintextMax;

}  // namespace

struct WsClient::State {
  explicit State(std::vector<std::string> tokens) : reader(std::move(tokens)) {}

  std::unique_ptr<net::Transport> transport;
  std::vector<std::uint8_t> buffer;  // bytes read and not yet taken by the frame reader
  std::size_t taken = 0;             // how much of `buffer` the frame reader has taken
  FrameReader reader;
  bool close_sent = false;
  std::vector<std::uint8_t> outgoing;  // the binary frame being queued, its buffer reused

  [[nodiscard]] core::Result<> queue_frame(core::Result<std::vector<std::uint8_t>> frame) {
    if (!frame) return std::unexpected(std::move(frame.error()));
    return transport->queue(*frame);
  }

  [[nodiscard]] core::Result<> refuse_after_close() const {
    if (close_sent)
      return core::fail("the websocket close was already sent", core::ErrorKind::ConnectionClosed);
    return {};
  }

  // Reads more bytes when every buffered byte has been taken: false when none arrived.
  [[nodiscard]] core::Result<std::optional<ServerEvent>> refill(bool& got_bytes) {
    got_bytes = false;
    buffer.resize(kTransportReadChunk);
    taken = 0;
    core::Result<net::ReadStep> step = transport->try_read(buffer);
    if (!step) {
      buffer.clear();
      return std::unexpected(std::move(step.error()));
    }
    buffer.resize(step->bytes);
    if (step->bytes > 0) {
      got_bytes = true;
      return std::nullopt;
    }
    if (step->end_of_stream) return ServerEvent{EndOfStream{}};
    return std::nullopt;
  }

  // Answers what RFC 6455 asks an endpoint to answer: a Ping with its Pong, a Close
  // with its echo (the status code only), unless the client's own Close went out.
  [[nodiscard]] core::Result<> answer(const ServerFrame& frame) {
    if (close_sent) return {};
    if (const auto* ping = std::get_if<PingFrame>(&frame))
      return queue_frame(pong_frame(ping->payload));
    if (const auto* close = std::get_if<CloseReceived>(&frame)) {
      std::optional<CloseFrame> echo;
      if (close->frame) echo = CloseFrame{close->frame->code, {}};
      close_sent = true;
      return queue_frame(close_frame(echo));
    }
    return {};
  }

  static ServerEvent to_event(ServerFrame frame) {
    return std::visit([](auto&& f) -> ServerEvent { return std::move(f); }, std::move(frame));
  }
};

WsClient::WsClient(std::unique_ptr<net::Transport> transport, std::vector<std::uint8_t> leftover,
                   std::vector<std::string> tokens)
    : state_(std::make_unique<State>(std::move(tokens))) {
  state_->transport = std::move(transport);
  state_->buffer = std::move(leftover);
}

WsClient::WsClient(WsClient&&) noexcept = default;
WsClient& WsClient::operator=(WsClient&&) noexcept = default;
WsClient::~WsClient() = default;

core::Result<> WsClient::queue_binary(std::span<const std::uint8_t> payload) {
  if (auto refused = state_->refuse_after_close(); !refused) return refused;
  State& s = *state_;
  if (auto encoded = encode_frame_into(s.outgoing, Opcode::Binary, payload, random_mask_key());
      !encoded) {
    return encoded;
  }
  return s.transport->queue(s.outgoing);
}

core::Result<> WsClient::queue_ping(std::span<const std::uint8_t> payload) {
  if (auto refused = state_->refuse_after_close(); !refused) return refused;
  return state_->queue_frame(ping_frame(payload));
}

core::Result<> WsClient::queue_close(const std::optional<CloseFrame>& close) {
  if (auto refused = state_->refuse_after_close(); !refused) return refused;
  core::Result<std::vector<std::uint8_t>> frame = close_frame(close);
  if (!frame) return std::unexpected(std::move(frame.error()));
  state_->close_sent = true;
  return state_->transport->queue(*frame);
}

core::Result<bool> WsClient::try_flush() {
  return state_->transport->try_flush();
}

core::Result<std::optional<ServerEvent>> WsClient::try_next_event() {
  State& s = *state_;
  for (;;) {
    if (s.taken == s.buffer.size()) {
      bool got_bytes = false;
      auto refilled = s.refill(got_bytes);
      if (!got_bytes) return refilled;
    }
    std::span<const std::uint8_t> rest = std::span<const std::uint8_t>(s.buffer).subspan(s.taken);
    core::Result<FrameReader::Step> step = s.reader.read(rest);
    if (!step) return std::unexpected(std::move(step.error()));
    s.taken += step->consumed;
    if (step->frame) {
      if (auto answered = s.answer(*step->frame); !answered)
        return std::unexpected(std::move(answered.error()));
      return State::to_event(std::move(*step->frame));
    }
    // A reader that takes nothing from available bytes has stopped (after a Close):
    // what follows is dropped rather than read again.
    if (step->consumed == 0) {
      s.taken = s.buffer.size();
      return std::nullopt;
    }
  }
}

asio::awaitable<void> WsClient::wait_writable() {
  return state_->transport->wait_writable();
}

asio::awaitable<void> WsClient::wait_readable() {
  return state_->transport->wait_readable();
}

void WsClient::close() {
  state_->transport->close();
}

asio::awaitable<std::expected<WsClient, UpgradeFailure>> upgrade_websocket(
    std::unique_ptr<net::Transport> transport, const UpgradeRequest& request) {
  auto io_failure = [](const core::Error& error) {
    return std::unexpected(
        UpgradeFailure{std::nullopt, error.has_kind(core::ErrorKind::ConnectionClosed)
                                         ? std::string("connection closed")
                                         : error.full()});
  };
  const std::string head = request.bytes();
  if (auto queued = transport->queue(
          std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
      !queued) {
    co_return io_failure(queued.error());
  }
  for (;;) {
    core::Result<bool> flushed = transport->try_flush();
    if (!flushed) co_return io_failure(flushed.error());
    if (*flushed) break;
    co_await transport->wait_writable();
  }

  UpgradeAnswerReader reader(expected_accept(request.key));
  std::vector<std::uint8_t> buffer(4096);
  std::vector<std::uint8_t> leftover;
  while (!reader.outcome()) {
    core::Result<net::ReadStep> step = transport->try_read(buffer);
    if (!step) co_return io_failure(step.error());
    if (step->bytes > 0) {
      std::span<const std::uint8_t> got(buffer.data(), step->bytes);
      std::size_t fed = reader.feed(got);
      if (reader.outcome())
        leftover.assign(got.begin() + static_cast<std::ptrdiff_t>(fed), got.end());
    } else if (step->end_of_stream) {
      reader.end_of_stream();
    } else {
      co_await transport->wait_readable();
    }
  }
  if (!*reader.outcome()) co_return std::unexpected(reader.outcome()->error());
  co_return WsClient(std::move(transport), std::move(leftover), request.tokens);
}

}  // namespace zarn::host::ws
