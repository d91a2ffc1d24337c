#pragma once

// What the session uses of the server connection: the socket task of one capture, the
// queues between it and the session, and the reasons a socket ends.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "privacy/privacy_gate.hpp"
#include "runtime/bounded_queue.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/task.hpp"

namespace zarn::host {

// Frames and requests waiting for the socket task: 64 frames are about 2 s of both
// channels. The loop never waits on it; a frame that finds it full is dropped.
inline constexpr std::size_t kOutboundQueueCapacity = 64;
// The socket task's reports: a handful per socket; the task waits at most 500 ms for
// room (kAdmitLimit).
inline constexpr std::size_t kSocketEventQueueCapacity = 8;
// A socket task's final reason: it offers one at most.
inline constexpr std::size_t kSocketFinalQueueCapacity = 1;

// How many of the tokens a capture replaced its socket still redacts from the server's
// texts. A capture asks for a fresh token only when its socket is lost, a few times in a
// call at most; eight cover that with room, and bound the secrets the host keeps.
inline constexpr std::size_t kEarlierTokensKept = 8;

// Where a socket task dials: "wss" on port 443 unless insecure ("ws", 80).
struct ServerEndpoint {
  std::string host;
  std::optional<std::uint16_t> port;
  bool insecure = false;
};

// What the session hands to a socket task. The token is never logged.
struct ConnectRequest {
  ServerEndpoint endpoint;
  std::string capture;
  std::string token;
  // The tokens the capture held before `token`, newest first (at most
  // kEarlierTokensKept): the server may echo any of them. Never logged.
  std::vector<std::string> earlier_tokens;
  std::string host_incarnation;
  std::optional<std::string> mic_name;
  std::optional<std::string> softphone_name;
  bool softphone_found = false;
};

// Why a socket task ended.
struct DisconnectReason {
  enum class Kind : std::uint8_t {
    Evicted,          // close 4410
    SessionConflict,  // close 4409
    AuthRejected,     // close 1008
    Upstream,         // close 1011
    Normal,           // close 1000
    Other,            // any other close code (1005 without a close frame)
    ClosedByHost,
    PrivacyRevoked,
    Socket,   // an error of the socket, with its text
    Connect,  // the dial failed, with its class and detail
  };
  Kind kind = Kind::Normal;
  std::uint16_t code = 0;     // Other
  std::string reason;         // Other: the close reason; Socket: the error text
  std::string connect_class;  // Connect: "dns-failed", "connect-timeout", ...
  std::string detail;         // Connect

  [[nodiscard]] static DisconnectReason socket(std::string text) {
    return DisconnectReason{Kind::Socket, 0, std::move(text), {}, {}};
  }

  // The text the session logs and uses as a failure detail ("ws-closed 1000",
  // "ws-closed: <error>", "connect: <class>: <detail>", ...). Tokens in the server's
  // close reason, the error text and the connect detail are redacted.
  std::string text() const;

  bool operator==(const DisconnectReason&) const = default;
};

// What a socket task reports while it runs.
struct SocketAdmitted {
  bool operator==(const SocketAdmitted&) const = default;
};
using SocketEvent = std::variant<SocketAdmitted, DisconnectReason>;

// An item of a capture's outbound queue: an audio frame stamped with the privacy epoch
// and the privacy-change counter when it was made, or a barrier request whose reply
// cell the socket task completes once the server answered the barrier ping.
struct OutboundAudio {
  std::uint64_t epoch = 0;
  std::vector<std::uint8_t> frame;
  std::uint64_t privacy_changes = 0;
};
struct OutboundBarrier {
  runtime::OneShotSender<> reply;
};
using OutboundItem = std::variant<OutboundAudio, OutboundBarrier>;

// What the session and a capture's socket task share besides the outbound queue.
//
// A hold around one tick's frames: while held, the wakes the queue gives the task are
// kept and given once at the release, so a tick's frames wake the task once, not once
// each. A wake from any sender during the hold (a barrier queued by another thread
// too) waits for the release, which comes within the tick.
//
// The frames' buffers: the task gives each back once the frame is written to the
// connection (or dropped) and the session builds later frames in them, so streaming
// allocates no buffer per frame.
class OutboundHandoff : public std::enable_shared_from_this<OutboundHandoff> {
 public:
  OutboundHandoff() { buffers_.reserve(kKeptBuffers); }

  // Session side.
  void hold();
  void release();
  // An empty buffer, with the capacity of an earlier frame when one was given back.
  std::vector<std::uint8_t> take_buffer();

  // Task side. The waker to attach to the outbound queue: it wakes `target` unless a
  // hold keeps the wake for the release. `target` is woken until `unwatch`.
  runtime::Waker watch(const runtime::Waker& target);
  void unwatch();
  void give_back(std::vector<std::uint8_t> buffer);

  // Buffers kept for reuse at most: a full queue's worth.
  static constexpr std::size_t kKeptBuffers = kOutboundQueueCapacity;

 private:
  static constexpr std::uint8_t kHeld = 1;
  static constexpr std::uint8_t kPending = 2;

  void on_queue_wake();
  void wake_target();

  std::atomic<std::uint8_t> state_{0};
  std::mutex mutex_;
  std::optional<runtime::Waker> target_;
  std::vector<std::vector<std::uint8_t>> buffers_;
};

using SocketEventReceiver = runtime::QueueReceiver<SocketEvent>;
using SocketFinalReceiver = runtime::QueueReceiver<DisconnectReason>;
using OutboundSender = runtime::QueueSender<OutboundItem>;

// The ends a socket task is started with.
struct SocketTaskEnds {
  runtime::QueueSender<DisconnectReason> final_reason;  // exactly one reason when it ends by itself
  runtime::QueueSender<SocketEvent> events;
  runtime::QueueReceiver<OutboundItem> outbound;
  std::shared_ptr<std::atomic<std::uint64_t>> privacy_changes;
  std::shared_ptr<const PauseState> gate;  // the task may only read it and send through it
  std::shared_ptr<OutboundHandoff> handoff = nullptr;  // none: every send wakes the task
};

// The server connection as the session reaches it.
class ServerConnector {
 public:
  virtual ~ServerConnector() = default;
  // Starts the socket task of one capture on the runtime and returns at once. Aborting
  // the task never waits; an aborted task sends no final reason.
  virtual runtime::JoinHandle<void> spawn_socket_task(ConnectRequest request,
                                                      SocketTaskEnds ends) = 0;
};

}  // namespace zarn::host
