#pragma once

// An in-memory transport for tests: the client end is a net::Transport, the server end
// is driven by the test, which sends bytes or unmasked frames, ends the stream, sets
// how many more bytes the client may write, and reads what the client wrote.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "connection/net/transport.hpp"
#include "connection/ws/frame.hpp"

namespace zarn::host::net::testing {

// A client frame as the server sees it, unmasked.
struct ClientFrame {
  ws::Opcode opcode = ws::Opcode::Binary;
  std::vector<std::uint8_t> payload;

  std::optional<ws::CloseFrame> close() const;  // the body of a Close
};

// Splits complete masked client frames; the bytes of an incomplete last frame are left.
std::vector<ClientFrame> decode_client_frames(std::span<const std::uint8_t> bytes);

// An unmasked server frame.
std::vector<std::uint8_t> server_frame(ws::Opcode opcode, std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> server_frame(ws::Opcode opcode, std::string_view payload);
std::vector<std::uint8_t> server_close(const std::optional<ws::CloseFrame>& close);

class PipeServer {
 public:
  struct State;
  explicit PipeServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void send(std::span<const std::uint8_t> bytes);
  void send(std::string_view bytes);
  void end();  // the server's end of the stream

  // How many more bytes the client may write; none = no limit (the start).
  void set_writable(std::optional<std::size_t> bytes);

  std::vector<std::uint8_t> written() const;
  std::vector<ClientFrame> frames() const;
  // Waits (blocking, real time) until `done(frames())` holds; false at the timeout.
  bool wait_for(const std::function<bool(const std::vector<ClientFrame>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(2)) const;
  bool client_closed() const;
  // How often the client read and found nothing while the stream was open.
  std::size_t empty_reads() const;

 private:
  std::shared_ptr<State> state_;
};

struct Pipe {
  std::unique_ptr<Transport> client;
  PipeServer server;
};

Pipe make_pipe();

}  // namespace zarn::host::net::testing
