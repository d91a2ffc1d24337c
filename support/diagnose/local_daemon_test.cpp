/*
 * Tests the daemon self-test against a fake daemon on a loopback peer. Each FakeDaemon plays a
 * Script on the connections it gets and records what the client sent in a Seen. The test thread
 * reads that record under a mutex, waiting on a condition variable until the daemon has served.
 * Query tests run query_local_daemon under kDaemonQueryLimit on a fresh runtime and check both the
 * result and every byte the client sent. Other tests cover probe_origin, add_daemon_status and
 * local_port_in_use directly.
 */
#include "support/diagnose/local_daemon.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "connection/ws/handshake_key.hpp"
#include "core/config_text.hpp"
#include "runtime/async_wait.hpp"
#include "runtime/runtime.hpp"
#include "support/diagnose/testing/loopback_peer.hpp"

namespace zarn::host::diagnose {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LoopbackPeer;

// An unmasked server frame. The length uses the 7-bit form below 126, 126 plus two big-endian
// bytes below 65536, or 127 plus eight bytes. For example, a 200-byte payload gives 126, 0x00,
// 0xC8.
std::string server_frame(std::uint8_t first_byte, std::string_view payload) {
  std::string frame(1, static_cast<char>(first_byte));
  const std::size_t size = payload.size();
  if (size < 126) {
    frame += static_cast<char>(size);
  } else if (size < 65536) {
    frame += static_cast<char>(126);
    for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xFF);
  } else {
    frame += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xFF);
  }
  return frame + std::string(payload);
}

std::string text_frame(std::string_view payload) {
  // 0x81 is FIN set with the text opcode.
  return server_frame(0x81, payload);
}

// An accepting 101 answer; `extra_header` goes in just before the closing blank line, so a case
// can pad the head.
std::string switching(const std::string& accept, std::string_view extra_header = {}) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         accept + "\r\n" + std::string(extra_header) + "\r\n";
}

// The marker begins with CRLF, so the request line never matches. Names are compared
// case-sensitively, and an absent header gives an empty string.
std::string header_value(std::string_view head, std::string_view name) {
  const std::string marker = "\r\n" + std::string(name) + ": ";
  const std::size_t at = head.find(marker);
  if (at == std::string_view::npos) return {};
  const std::size_t start = at + marker.size();
  return std::string(head.substr(start, head.find("\r\n", start) - start));
}

// The client's frame unmasked: opcode and payload; empty for anything malformed.
std::pair<int, std::string> unmask(std::string_view frame) {
  // Only masked frames with a 7-bit length and nothing after the payload are taken. The 6 covers
  // the two header bytes and the four mask bytes, so "status" makes a 12-byte frame.
  if (frame.size() < 6 || (frame[1] & 0x80) == 0) return {-1, {}};
  const std::size_t size = static_cast<std::uint8_t>(frame[1]) & 0x7F;
  if (size >= 126 || frame.size() != 6 + size) return {-1, {}};
  std::string payload(frame.substr(6));
  for (std::size_t i = 0; i < size; ++i)
    payload[i] = static_cast<char>(payload[i] ^ frame[2 + i % 4]);
  return {static_cast<std::uint8_t>(frame[0]), payload};
}

// The status reply the self-test accepts; its loopback_rejections is what later shows up as
// recent_rejections.
const std::string kGoodReply =
    R"({"type":"status","protocol":3,"state":"idle","loopback_rejections":2})";

// What a fake daemon does on its one connection, and what it saw.
struct Script {
  // By default the upgrade is accepted with the right accept value; cases replace this to refuse
  // it or pad it.
  std::string (*answer)(const std::string& accept) = [](const std::string& accept) {
    return switching(accept);
  };
  std::string early{};       // sent right after the answer, before the client's message
  bool close_early = false;  // closes after `early`
  std::string reply{};       // sent once the client's message arrived
  bool silent = false;       // then holds the connection until the client drops it
};

struct Seen {
  int connections = 0;
  std::string head;
  std::string message;  // the bytes of the client's first frame (12 for "status")
  std::string after;    // anything the client sent later, within 300 ms
};

class FakeDaemon {
 public:
  explicit FakeDaemon(Script script)
      : script_(std::move(script)), peer_([this](int connection) { serve(connection); }) {}

  std::uint16_t port() const { return peer_.port(); }
  // What the daemon saw once it has served a connection (it serves on after the client
  // has its answer); what it saw by then when 5 s pass first.
  Seen seen() {
    // Waits for the first served connection, so the record is complete even though the client
    // already has its answer.
    return seen_when([](const Seen& seen) { return seen.connections > 0; });
  }
  // What the daemon saw once `done` holds for it, or when 5 s pass first.
  Seen seen_when(const std::function<bool(const Seen&)>& done) {
    std::unique_lock lock(mutex_);
    // The wait ends after 5 s whatever the state, so a test whose client never arrives fails on
    // its checks rather than hanging.
    served_.wait_for(lock, 5s, [&] { return done(seen_); });
    return seen_;
  }

 private:
  // Plays the script in order: read the upgrade head, answer it, send `early`, then, unless
  // closing early, read the 12-byte client frame, send `reply`, and either hold until the client
  // drops or collect any later bytes.
  void serve(int connection) {
    Seen seen;
    seen.connections = 1;
    seen.head = testing::read_head(connection);
    testing::send_all(
        connection,
        script_.answer(ws::expected_accept(header_value(seen.head, "Sec-WebSocket-Key"))));
    testing::send_all(connection, script_.early);
    if (!script_.close_early) {
      // Exactly the size of the masked "status" frame, so a longer first frame would leave bytes
      // that land in `after`.
      seen.message = testing::read_exactly(connection, 12);
      testing::send_all(connection, script_.reply);
      if (script_.silent) {
        testing::wait_for_close(connection, 5s);
      } else {
        // A Pong, a Close or any other byte the client sends within 300 ms of the reply ends up
        // here.
        seen.after = testing::read_until_quiet(connection, 300ms);
      }
    }
    std::lock_guard lock(mutex_);
    // The connection count adds up over served connections, while the other fields hold only the
    // latest connection's record.
    seen.connections += seen_.connections;
    seen_ = std::move(seen);
    served_.notify_all();
  }

  Script script_;
  std::mutex mutex_;
  std::condition_variable served_;
  Seen seen_;
  LoopbackPeer peer_;  // last: stopped first
};

// A connection of the test's own that sends `head`, and closes once the daemon has
// served it. A daemon serves its connections in the order they came, so a connection
// anything else made before this one has been served by then.
void connect_marker(FakeDaemon& daemon, const std::string& head) {
  // A raw socket, so the marker connection does not go through the code under test.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(daemon.port());
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  testing::send_all(client, head);
  ::shutdown(client, SHUT_WR);  // the daemon reads no message after the head
  daemon.seen_when([&](const Seen& seen) { return seen.head == head; });
  ::close(client);
}

AllowedOrigins origins_of(std::vector<std::string> patterns) {
  // The source is arbitrary here; the query reads only the patterns.
  return AllowedOrigins{std::move(patterns), AllowlistSource::Env};
}

asio::awaitable<std::optional<json>> query_within_limit(std::uint16_t port,
                                                        const AllowedOrigins& origins) {
  // The same timeout wrapping the diagnostics run uses, so a silent daemon ends at
  // kDaemonQueryLimit.
  auto reply = co_await runtime::with_timeout(kDaemonQueryLimit, query_local_daemon(port, origins));
  co_return reply ? std::move(*reply) : std::nullopt;
}

std::optional<json> query(std::uint16_t port, const AllowedOrigins& origins) {
  // Each query builds its own two-worker runtime and blocks on it.
  runtime::Runtime runtime = *runtime::Runtime::build(2, "test");
  return runtime.block_on(query_within_limit(port, origins));
}

TEST(QueryLocalDaemon, SendsOnlyTheUpgradeAndOneStatusMessageAndTakesTheReply) {
  FakeDaemon daemon(Script{.reply = text_frame(kGoodReply)});
  const auto reply = query(daemon.port(), origins_of({"http://localhost:*"}));

  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, json::parse(kGoodReply));
  const Seen seen = daemon.seen();
  EXPECT_TRUE(seen.head.starts_with("GET /tavrel HTTP/1.1\r\n")) << seen.head;
  EXPECT_EQ(header_value(seen.head, "Host"), "127.0.0.1:" + std::to_string(daemon.port()));
  EXPECT_EQ(header_value(seen.head, "origin"), "http://localhost:17373");
  EXPECT_EQ(header_value(seen.head, "Upgrade"), "websocket");
  EXPECT_EQ(header_value(seen.head, "Sec-WebSocket-Version"), "13");
  EXPECT_EQ(unmask(seen.message), (std::pair<int, std::string>{0x81, "status"}));
  EXPECT_EQ(seen.after, "");  // no Pong, no Close
}

TEST(QueryLocalDaemon, AnythingButTheStatusReplyIsNoReply) {
  // 100 levels of arrays stay small in bytes but exceed the 64-level limit; the 100000-level reply
  // is also large, and `oversized` passes 64 KiB with padding alone.
  const std::string deep_within_size =
      R"({"type":"status","protocol":3,"x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  const std::string nested_100000 = R"({"type":"status","protocol":3,"x":)" +
                                    std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::string oversized =
      R"({"type":"status","protocol":3,"pad":")" + std::string(70000, 'x') + "\"}";
  struct Case {
    const char* name;
    Script script;
  };
  const Case cases[] = {
      {"protocol 3.0", {.reply = text_frame(R"({"type":"status","protocol":3.0})")}},
      {"protocol as text", {.reply = text_frame(R"({"type":"status","protocol":"3"})")}},
      {"protocol 2", {.reply = text_frame(R"({"type":"status","protocol":2})")}},
      {"type in other case", {.reply = text_frame(R"({"type":"Status","protocol":3})")}},
      {"not JSON", {.reply = text_frame("status")}},
      {"an array", {.reply = text_frame(R"([{"type":"status","protocol":3}])")}},
      {"a binary message", {.reply = server_frame(0x82, kGoodReply)}},
      {"a ping first", {.early = server_frame(0x89, "hi"), .reply = text_frame(kGoodReply)}},
      {"a close right after the upgrade",
       {.early = server_frame(0x88, "\x03\xe8"), .close_early = true}},
      {"refused upgrade",
       {.answer = [](const std::string&) { return std::string("HTTP/1.1 403 Forbidden\r\n\r\n"); },
        .close_early = true}},
      {"upgrade answer over 8 KiB",
       {.answer =
            [](const std::string& accept) {
              return switching(accept, "X-Pad: " + std::string(8192, 'p') + "\r\n");
            },
        .reply = text_frame(kGoodReply)}},
      {"a reply over 64 KiB", {.reply = text_frame(oversized)}},
      {"nesting deeper than 64 levels", {.reply = text_frame(deep_within_size)}},
      {"100000 levels of nesting", {.reply = text_frame(nested_100000)}},
      {"silence", {.silent = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon(c.script);
    const auto started = std::chrono::steady_clock::now();
    // None of these may give a reply, each must end under 1500 ms (the one-second limit plus
    // slack), and the client must send nothing after its status frame.
    EXPECT_EQ(query(daemon.port(), origins_of({"http://localhost:*"})), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_EQ(daemon.seen().after, "");
  }
}

TEST(QueryLocalDaemon, NoAdmittedOriginMakesNoConnection) {
  FakeDaemon daemon(Script{.reply = text_frame(kGoodReply)});
  // The allowlist admits no concrete origin, so the query must give up before connecting.
  EXPECT_EQ(query(daemon.port(), origins_of({"https://*.other.example"})), std::nullopt);
  const std::string marker = "MARKER / HTTP/1.1\r\n\r\n";
  // Connections are served in arrival order, so if the query had connected, its head would have
  // been recorded before the marker's and the count would be 2.
  connect_marker(daemon, marker);
  const Seen seen = daemon.seen();
  EXPECT_EQ(seen.head, marker);
  EXPECT_EQ(seen.connections, 1);  // the marker's alone
}

TEST(QueryLocalDaemon, NothingListeningIsNoReply) {
  // Nothing listens there, so the connect fails and the query gives no reply.
  EXPECT_EQ(query(testing::refused_port(), origins_of({"http://localhost:*"})), std::nullopt);
}

TEST(ProbeOrigin, FirstPatternThatGivesAnAdmittedOrigin) {
  const std::string extension = "chrome-extension://" + std::string(32, 'k');
  struct Case {
    std::vector<std::string> patterns;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {core::split_trimmed_list(kDefaultOrigins), "https://app.tavrel.example"},
      {{"http://localhost:*"}, "http://localhost:17373"},
      {{"http://127.0.0.1:*"}, "http://127.0.0.1:17373"},
      {{"https://*.preview.tavrel.example"}, "https://diagnose.preview.tavrel.example"},
      {{extension + "/"}, extension},
      {{"https://*.other.example", "http://127.0.0.1:*"}, "http://127.0.0.1:17373"},
      {{"https://*.other.example"}, std::nullopt},
      {{"chrome-extension://abc/"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(probe_origin(origins_of(c.patterns)), c.origin)
        << (c.patterns.empty() ? "" : c.patterns.front());
  }
}

TEST(AddDaemonStatus, LoopbackSectionAndDaemonMembers) {
  const json reply = json::parse(
      R"({"type":"status","protocol":3,"state":"idle","loopback_rejections":2,
          "session_id":{"a":[1]},"other":true})");
  struct Case {
    const char* name;
    std::optional<std::uint16_t> port;
    bool bound;
    const json* reply;
    json loopback_port;
    json state;
    json rejections;
  };
  const Case cases[] = {
      {"no valid port", std::nullopt, false, nullptr, nullptr, "unbound", nullptr},
      {"free port", 17373, false, nullptr, 17373, "unbound", nullptr},
      {"busy, no reply", 4000, true, nullptr, 4000, "port-busy-or-unresponsive", nullptr},
      {"daemon", 4000, true, &reply, 4000, "daemon-responsive", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The report starts with a stale "state" and an unrelated "version": the daemon members must
    // be overwritten, reply-only keys such as "other" must not appear, and "version" must stay.
    json report = {{"state", "stale"}, {"version", "0.5.0"}};
    add_daemon_status(report, c.port, c.bound, c.reply);
    const json expected_loopback = {
        {"address", "127.0.0.1"},
        {"bound", c.bound},
        {"note", "occupancy and protocol response do not authenticate local process identity"},
        {"port", c.loopback_port},
        {"recent_rejections", c.rejections},
        {"state", c.state}};
    EXPECT_EQ(report["loopback"], expected_loopback);
    EXPECT_EQ(report["state"], c.reply ? json("idle") : json(nullptr));
    EXPECT_EQ(report["session_id"], c.reply ? json::parse(R"({"a":[1]})") : json(nullptr));
    for (const char* key :
         {"incarnation", "capture", "last_handoff_at", "recording", "last_failure"}) {
      EXPECT_EQ(report[key], nullptr) << key;
    }
    EXPECT_FALSE(report.contains("other"));
    EXPECT_EQ(report["version"], "0.5.0");
  }
}

TEST(LocalPortInUse, OnlyALiveListenerMakesThePortBusy) {
  // Port 0 is never busy, and neither is a port nobody listens on.
  EXPECT_FALSE(local_port_in_use(0));
  EXPECT_FALSE(local_port_in_use(testing::refused_port()));
  {
    LoopbackPeer listening([](int) {});
    // A live listener makes the bind fail with address_in_use.
    EXPECT_TRUE(local_port_in_use(listening.port()));
  }
}

// The listener's side closes first, so its port keeps a connection in TIME_WAIT.
TEST(LocalPortInUse, AConnectionInTimeWaitIsNotABusyPort) {
  std::uint16_t port = 0;
  {
    std::mutex mutex;
    bool served = false;
    LoopbackPeer peer([&](int) {
      std::lock_guard lock(mutex);
      served = true;
    });  // the peer closes each connection it served
    port = peer.port();
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Waits for the peer to close first, so its side holds the connection in TIME_WAIT.
    testing::wait_for_close(client, 2s);
    ::close(client);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(served);
  }
  // The peer is gone but its port still holds the TIME_WAIT connection; with no listener it must
  // read as free.
  EXPECT_FALSE(local_port_in_use(port));
}

}  // namespace
}  // namespace zarn::host::diagnose
