// Checks the TLS client against a server: connects to HOST:PORT, runs the handshake
// with NAME (default HOST) as the server name and prints "tls ok" or the failure.
// With --echo TEXT it then sends TEXT and a line break and prints the first line the
// server sends back as "echo: <line>".
//
//   tls-probe HOST PORT [NAME] [--echo TEXT]      exit 0 on success, 1 on failure

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "connection/connect/connect_failure.hpp"
#include "connection/tls/tls_handshake.hpp"
#include "platform/api/entry.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace zarn;

struct Probe {
  std::string host;
  std::string port;
  std::string name;
  std::optional<std::string> echo;
};

std::optional<Probe> parse(const std::vector<core::OsString>& args) {
  std::vector<std::string> positional;
  Probe probe;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].lossy == "--echo" && i + 1 < args.size()) {
      probe.echo = args[++i].lossy;
    } else {
      positional.push_back(args[i].lossy);
    }
  }
  if (positional.size() < 2 || positional.size() > 3) return std::nullopt;
  probe.host = positional[0];
  probe.port = positional[1];
  probe.name = positional.size() == 3 ? positional[2] : positional[0];
  return probe;
}

// The first line the server sends, or the error.
asio::awaitable<std::string> read_line(host::net::Transport& stream) {
  std::string line;
  std::vector<std::uint8_t> buffer(1024);
  while (line.find('\n') == std::string::npos) {
    auto step = stream.try_read(buffer);
    if (!step) co_return "read failed: " + step.error().full();
    line.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(step->bytes));
    if (step->end_of_stream) co_return line + " <end of stream>";
    if (step->bytes == 0) co_await stream.wait_readable();
  }
  co_return line.substr(0, line.find('\n'));
}

asio::awaitable<std::string> exchange_line(host::net::Transport& stream, std::string text) {
  text += '\n';
  auto queued = stream.queue({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  if (!queued) co_return "write failed: " + queued.error().full();
  while (true) {
    auto flushed = stream.try_flush();
    if (!flushed) co_return "write failed: " + flushed.error().full();
    if (*flushed) break;
    co_await stream.wait_writable();
  }
  co_return co_await read_line(stream);
}

asio::awaitable<int> run(runtime::BlockingPool& pool, Probe probe) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  asio::ip::tcp::socket socket(executor);
  std::error_code error;
  auto endpoints = co_await resolver.async_resolve(
      probe.host, probe.port, asio::redirect_error(asio::use_awaitable, error));
  if (!error)
    co_await asio::async_connect(socket, endpoints,
                                 asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    std::printf("connect failed: %s\n", error.message().c_str());
    co_return 1;
  }
  host::tls::TlsOutcome outcome =
      co_await host::tls::tls_handshake(pool, std::move(socket), probe.name);
  if (!outcome) {
    std::printf("%s\n", host::connect::format_connect_failure(outcome.error()).c_str());
    co_return 1;
  }
  std::printf("tls ok\n");
  if (probe.echo)
    std::printf("echo: %s\n", (co_await exchange_line(**outcome, *probe.echo)).c_str());
  co_return 0;
}

}  // namespace

int program_main(std::vector<zarn::core::OsString> args) {
  const std::optional<Probe> probe = parse(args);
  if (!probe) {
    std::fputs("usage: tls-probe HOST PORT [NAME] [--echo TEXT]\n", stderr);
    return 2;
  }
  auto runtime = runtime::Runtime::build(2, "tls-probe");
  if (!runtime) {
    std::fprintf(stderr, "runtime: %s\n", runtime.error().full().c_str());
    return 1;
  }
  const int code = runtime->block_on(run(runtime->blocking_pool(), *probe));
  std::fflush(stdout);
  return code;
}
