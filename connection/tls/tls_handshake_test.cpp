/*
 * Runs tls_handshake against a local TLS test server over loopback and checks what the handshake
 * admits, the server name it sends, and how the resulting Transport carries data, reports the end
 * and refuses use after close. Further cases cover bytes that arrive together with the handshake,
 * session resumption on a later handshake, and a server that asks to renegotiate. One test PKI is
 * built per process and its root is trusted before any handshake runs. Each test drives coroutines
 * through its fixture's runtime with block_on. The client helpers use only the Transport's try_
 * and wait_ calls, while the server helpers call OpenSSL on the server's SSL.
 */
#include "connection/tls/tls_handshake.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "connection/tls/testing/test_pki.hpp"
#include "connection/tls/testing/tls_test_server.hpp"
#include "runtime/async_wait.hpp"
#include "runtime/runtime.hpp"

namespace zarn::host::tls {
namespace {

using connect::ConnectFailure;
using testing::TestPki;
using testing::TlsTestServer;

// Built once, on first use, as a function-local static. The root file's name carries the process
// id, so test processes running side by side never write the same path.
const TestPki& pki() {
  static const TestPki made = [] {
    TestPki p = TestPki::make();
    p.trust_root(std::string(::testing::TempDir()) + "tavrel-test-root-" +
                 std::to_string(::getpid()) + ".pem");
    return p;
  }();
  return made;
}

class TlsHandshakeTest : public ::testing::Test {
 protected:
  // Builds the PKI and trusts its root before the test's first handshake.
  void SetUp() override { (void)pki(); }

  // Blocks the calling thread until both the TCP connect and the handshake have finished.
  TlsOutcome handshake(std::uint16_t port, std::string host) {
    return runtime_.block_on(connect_and_handshake(port, std::move(host)));
  }

  // The socket is opened on the coroutine's own executor. A failed connect throws through
  // use_awaitable, so the handshake only ever sees a connected socket.
  asio::awaitable<TlsOutcome> connect_and_handshake(std::uint16_t port, std::string host) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    co_return co_await tls_handshake(runtime_.blocking_pool(), std::move(socket), std::move(host));
  }

  // Each test gets a fresh runtime, and its blocking pool is the one handed to tls_handshake.
  runtime::Runtime runtime_ = *runtime::Runtime::build(2, "test");
};

// Reads until `size` bytes have come or the stream ends.
asio::awaitable<std::string> read_up_to(net::Transport& stream, std::size_t size) {
  // Can return more than `size` bytes when one read brings more, and fewer when the stream ends
  // first. An empty step that is not the end means the caller must wait before trying again.
  std::string text;
  std::vector<std::uint8_t> buffer(4096);
  while (text.size() < size) {
    auto step = stream.try_read(buffer);
    if (!step) throw std::runtime_error(step.error().full());
    text.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(step->bytes));
    if (step->end_of_stream) break;
    if (step->bytes == 0) co_await stream.wait_readable();
  }
  co_return text;
}

// True if the end of the stream comes before any byte, false as soon as a byte arrives.
asio::awaitable<bool> read_to_end(net::Transport& stream) {
  std::vector<std::uint8_t> buffer(64);
  while (true) {
    auto step = stream.try_read(buffer);
    if (!step) throw std::runtime_error(step.error().full());
    if (step->end_of_stream) co_return true;
    if (step->bytes > 0) co_return false;
    co_await stream.wait_readable();
  }
}

// Queues the bytes and flushes them; how often the connection took no more.
// Sends `bytes`, waiting for writability as needed; returns how often it had to wait.
// `on_stall`, when given, is told of the first wait.
asio::awaitable<int> send(net::Transport& stream, std::span<const std::uint8_t> bytes,
                          std::promise<void>* on_stall = nullptr) {
  // The bytes are queued once; only the flush is repeated.
  if (auto queued = stream.queue(bytes); !queued) throw std::runtime_error(queued.error().full());
  int stalls = 0;
  while (true) {
    auto flushed = stream.try_flush();
    if (!flushed) throw std::runtime_error(flushed.error().full());
    if (*flushed) co_return stalls;
    // The post-increment makes this true on the first wait only, so set_value runs at most once,
    // because a second call on the same promise would throw.
    if (stalls++ == 0 && on_stall != nullptr) on_stall->set_value();
    co_await stream.wait_writable();
  }
}

// A view over the text's own characters: nothing is copied, so the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Stops early when SSL_read_ex fails (close, error or receive timeout) and returns only what it
// got, so a short result shows the connection ended.
std::string server_read(SSL* ssl, std::size_t size) {
  std::string text(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    std::size_t n = 0;
    if (SSL_read_ex(ssl, text.data() + got, size - got, &n) != 1) break;
    got += n;
  }
  text.resize(got);
  return text;
}

// One write; its result is not checked.
void server_write(SSL* ssl, std::string_view text) {
  std::size_t n = 0;
  SSL_write_ex(ssl, text.data(), text.size(), &n);
}

// `identity` is a pointer to the TestPki member the server presents, and `max_version` caps the
// server's protocol. `sni` is the server name the server should see (none for an IP host), and
// `detail_part` is a substring the failure's detail must contain.
struct AdmissionCase {
  const char* name;
  testing::TestIdentity TestPki::*identity;
  std::string host;
  int max_version;
  bool admitted;
  std::optional<std::string> sni;
  std::string detail_part;  // of the TlsFailed detail
};

TEST_F(TlsHandshakeTest, AdmitsOnlyAChainOfATrustedRootForTheName) {
  const AdmissionCase cases[] = {
      {"issued, DNS name", &TestPki::issued, "localhost", TLS1_3_VERSION, true, "localhost", ""},
      {"issued, other SAN", &TestPki::issued, "api.tavrel.test", TLS1_3_VERSION, true,
       "api.tavrel.test", ""},
      {"issued, IP address", &TestPki::issued, "127.0.0.1", TLS1_3_VERSION, true, std::nullopt, ""},
      {"issued, TLS 1.2 only", &TestPki::issued, "localhost", TLS1_2_VERSION, true, "localhost",
       ""},
      {"self-signed", &TestPki::self_signed, "localhost", TLS1_3_VERSION, false, "localhost",
       "self-signed certificate"},
      {"issued for another name", &TestPki::wrong_name, "localhost", TLS1_3_VERSION, false,
       "localhost", "hostname mismatch"},
      {"issued for another IP", &TestPki::wrong_name, "127.0.0.1", TLS1_3_VERSION, false,
       std::nullopt, "IP address mismatch"},
      {"server speaks TLS 1.1 only", &TestPki::issued, "localhost", TLS1_1_VERSION, false,
       "localhost", "protocol"},
  };
  // Each case gets its own server and accepts one connection.
  for (const AdmissionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The minimum is at most TLS 1.2: a TLS 1.3 case serves 1.2 to 1.3, while the TLS 1.1 case
    // gives min(1.1, 1.2) = 1.1, so the server speaks 1.1 only.
    TlsTestServer server({.identity = pki().*c.identity,
                          .min_version = std::min(c.max_version, TLS1_2_VERSION),
                          .max_version = c.max_version});
    TlsOutcome outcome = handshake(server.port(), c.host);
    // finish returns what the server saw on each connection; index 0 is this case's only
    // connection.
    const auto seen = server.finish();
    if (c.admitted) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().detail;
      EXPECT_TRUE(seen.at(0).handshake_done);
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().kind, ConnectFailure::Kind::TlsFailed);
      EXPECT_NE(outcome.error().detail.find(c.detail_part), std::string::npos)
          << outcome.error().detail;
      EXPECT_FALSE(seen.at(0).handshake_done);
    }
    // The server name is not compared for the server that speaks only TLS 1.1.
    if (c.max_version >= TLS1_2_VERSION) {
      EXPECT_EQ(seen.at(0).sni, c.sni);
    }
  }
}

// The socket is never connected, so passing shows that the name is refused before any I/O.
TEST_F(TlsHandshakeTest, HostThatIsNoServerNameFailsBeforeAnyByte) {
  for (const char* host : {"", "bad name", "-lead.tavrel.test", "api..tavrel.test", "10.0.0",
                           "[::1]", "a.b.c.d.e:443"}) {
    SCOPED_TRACE(host);
    TlsOutcome outcome = runtime_.block_on(
        [](runtime::BlockingPool& pool, std::string name) -> asio::awaitable<TlsOutcome> {
          asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
          co_return co_await tls_handshake(pool, std::move(socket), std::move(name));
        }(runtime_.blocking_pool(), host));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(),
              (ConnectFailure{ConnectFailure::Kind::TlsFailed, "invalid dns name"}));
  }
}

// Runs twice: once the server ends with close_notify, once it just drops TCP. Both must read as
// the end of the stream.
TEST_F(TlsHandshakeTest, CarriesDataBothWaysAndTellsTheEnd) {
  // 16 MiB, far more than socket buffers hold, so the client's write has to wait for writability.
  constexpr std::size_t kLarge = 16 * 1024 * 1024;
  for (const bool farewell : {true, false}) {
    SCOPED_TRACE(farewell ? "close_notify" : "TCP close");
    // The server reads the large write only once the client had to wait for the socket
    // (or after 10 s, when the test then fails): it must fill the socket, however slow
    // the build is.
    std::promise<void> stalled;
    std::future<void> client_stalled = stalled.get_future();
    TlsTestServer server({.identity = pki().issued, .session = [&](SSL* ssl) {
                            if (server_read(ssl, 5) != "hello") return;
                            server_write(ssl, "world");
                            // Not reading until the client has stalled keeps the socket full, so
                            // the wait_writable path really runs.
                            client_stalled.wait_for(std::chrono::seconds(10));
                            const std::string large = server_read(ssl, kLarge);
                            bool intact = large.size() == kLarge;
                            // 251 is prime and does not divide 256, so a block that is lost,
                            // repeated or misplaced shifts the pattern and shows as a mismatch.
                            for (std::size_t i = 0; intact && i < kLarge; ++i)
                              intact = static_cast<std::uint8_t>(large[i]) == i % 251;
                            server_write(ssl, intact ? "intact" : "broken");
                            if (farewell) SSL_shutdown(ssl);
                          }});
    TlsOutcome outcome = handshake(server.port(), "localhost");
    ASSERT_TRUE(outcome.has_value()) << outcome.error().detail;
    // A reference into the outcome's unique_ptr, valid until the outcome is destroyed at the end
    // of the iteration.
    net::Transport& stream = **outcome;

    std::vector<std::uint8_t> large(kLarge);
    for (std::size_t i = 0; i < kLarge; ++i) large[i] = static_cast<std::uint8_t>(i % 251);
    struct Seen {
      std::string answer;
      int stalls = 0;
      std::string verdict;
      bool ended = false;
    };
    // Runs the whole exchange in one coroutine, in order: greeting, reply, large write, verdict,
    // end.
    const Seen seen = runtime_.block_on([](net::Transport& s, std::span<const std::uint8_t> big,
                                           std::promise<void>* on_stall) -> asio::awaitable<Seen> {
      Seen out;
      co_await send(s, bytes_of("hello"));
      out.answer = co_await read_up_to(s, 5);
      out.stalls = co_await send(s, big, on_stall);
      out.verdict = co_await read_up_to(s, 6);
      out.ended = co_await read_to_end(s);
      co_return out;
    }(stream, large, &stalled));
    EXPECT_EQ(seen.answer, "world");
    // At least one stall shows that the flush loop really waited for the socket.
    EXPECT_GT(seen.stalls, 0) << "the large write never waited for the socket";
    EXPECT_EQ(seen.verdict, "intact");
    EXPECT_TRUE(seen.ended);

    // After close, every operation must fail with ConnectionClosed rather than touch the socket.
    stream.close();
    std::vector<std::uint8_t> buffer(8);
    auto read = stream.try_read(buffer);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), core::ErrorKind::ConnectionClosed);
    auto queued = stream.queue(bytes_of("late"));
    ASSERT_FALSE(queued.has_value());
    EXPECT_EQ(queued.error().kind(), core::ErrorKind::ConnectionClosed);
    EXPECT_EQ(stream.try_flush().error().kind(), core::ErrorKind::ConnectionClosed);
  }
}

// In TLS 1.2 the server's Finished comes last, and its first bytes may arrive in the
// same segment: a wait before the first read must not sleep on them.
TEST_F(TlsHandshakeTest, BytesThatCameWithTheHandshakeAreReadable) {
  // While corked, the server holds back its last handshake flight and writes "early" behind it.
  // Uncorking sends both in one segment.
  TlsTestServer server({.identity = pki().issued,
                        .max_version = TLS1_2_VERSION,
                        .cork = true,
                        .session = [](SSL* ssl) {
                          server_write(ssl, "early");
                          TlsTestServer::uncork(ssl);
                          // Keeps the connection open until the client's "y" arrives.
                          server_read(ssl, 1);
                        }});
  TlsOutcome outcome = handshake(server.port(), "localhost");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().detail;
  net::Transport& stream = **outcome;
  // The wait must return before the 2 s timeout even though no new bytes reach the socket. This
  // holds only if the stream checks for plaintext already in its engine first.
  const bool ready =
      runtime_.block_on(runtime::with_timeout(std::chrono::seconds(2), stream.wait_readable()));
  EXPECT_TRUE(ready) << "the bytes in the engine were not seen";
  EXPECT_EQ(runtime_.block_on(read_up_to(stream, 5)), "early");
  // The "y" lets the server's session return.
  runtime_.block_on(send(stream, bytes_of("y")));
}

// Every handshake of the process uses the one configuration: the second resumes the
// session the first one left in its store.
TEST_F(TlsHandshakeTest, LaterHandshakesShareTheOneConfiguration) {
  // The server accepts two connections in turn and records for each whether its session was
  // resumed.
  TlsTestServer server({.identity = pki().issued, .connections = 2, .session = [](SSL* ssl) {
                          server_write(ssl, "x");
                          server_read(ssl, 1);
                        }});
  for (int i = 0; i < 2; ++i) {
    TlsOutcome outcome = handshake(server.port(), "localhost");
    ASSERT_TRUE(outcome.has_value()) << outcome.error().detail;
    // Reading takes in the session ticket that came after the handshake.
    EXPECT_EQ(runtime_.block_on(read_up_to(**outcome, 1)), "x");
    runtime_.block_on(send(**outcome, bytes_of("y")));
  }
  const auto seen = server.finish();
  // A full handshake first, then a resumed one, which shows the two handshakes shared one client
  // session store.
  EXPECT_FALSE(seen.at(0).resumed);
  EXPECT_TRUE(seen.at(1).resumed);
}

// The connection's certificate from now on (a later handshake presents it).
void use_identity(SSL* ssl, const testing::TestIdentity& identity) {
  BIO* certificate =
      BIO_new_mem_buf(identity.chain_pem.data(), static_cast<int>(identity.chain_pem.size()));
  X509* leaf = PEM_read_bio_X509(certificate, nullptr, nullptr, nullptr);
  BIO_free(certificate);
  BIO* key = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
  EVP_PKEY* private_key = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
  BIO_free(key);
  SSL_use_certificate(ssl, leaf);
  SSL_use_PrivateKey(ssl, private_key);
  X509_free(leaf);
  EVP_PKEY_free(private_key);
}

// Reads for up to 3 s as the socket task does, writing out whatever the engine has to
// send in between.
asio::awaitable<std::string> read_while_flushing(net::Transport& stream) {
  // Each wait is capped at 100 ms, so the deadline is checked at least that often. A read error,
  // the end of the stream or a failed flush ends the loop early.
  std::string text;
  std::vector<std::uint8_t> buffer(64);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < deadline) {
    auto step = stream.try_read(buffer);
    if (!step) break;
    text.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(step->bytes));
    // try_flush converts to false only on an error, so a flush that would block does not end the
    // loop.
    if (step->end_of_stream || !stream.try_flush()) break;
    if (step->bytes == 0)
      co_await runtime::with_timeout(std::chrono::milliseconds(100), stream.wait_readable());
  }
  co_return text;
}

// The server's certificate is checked once per connection, so a TLS 1.2 server that
// asks to renegotiate, here to present a certificate under no trusted root, is refused.
TEST_F(TlsHandshakeTest, RenegotiationIsRefused) {
  // The server switches to the self-signed identity and then asks to renegotiate over TLS 1.2.
  TlsTestServer server(
      {.identity = pki().issued, .max_version = TLS1_2_VERSION, .session = [](SSL* ssl) {
         use_identity(ssl, pki().self_signed);
         // A 500 ms receive timeout keeps the server's read from hanging when the client never
         // answers.
         timeval patience{.tv_sec = 0, .tv_usec = 500'000};
         ::setsockopt(SSL_get_fd(ssl), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
         if (SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1) return;
         char byte = 0;
         std::size_t count = 0;
         SSL_read_ex(ssl, &byte, 1, &count);  // the new handshake, if any
         // "renegotiated" is written only if the new handshake completed, so an empty read on the
         // client means it never did.
         if (SSL_renegotiate_pending(ssl) == 0) server_write(ssl, "renegotiated");
       }});
  TlsOutcome outcome = handshake(server.port(), "localhost");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().detail;
  EXPECT_EQ(runtime_.block_on(read_while_flushing(**outcome)), "");
}

}  // namespace
}  // namespace zarn::host::tls
