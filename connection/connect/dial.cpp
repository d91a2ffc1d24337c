#include "connection/connect/dial.hpp"
#include "core/product_version.hpp"

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "connection/connect/tunnel.hpp"
#include "core/log.hpp"

namespace zarn::host::connect {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Completion token that stores the error code in `error` instead of throwing it.
auto into(std::error_code& error) {
  return asio::redirect_error(asio::use_awaitable, error);
}

std::string format_address(const tcp::endpoint& address) {
  if (address.address().is_v6()) {
    return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  }
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

// An operation aborted by cancellation ends the coroutine the way asio's own waits do.
void throw_if_aborted(const std::error_code& error) {
  if (error == asio::error::operation_aborted) throw std::system_error(error);
}

// Thrown by an attempt that failed; the failure itself is in the race's record.
struct AttemptFailed {};

// The state of one staggered connect, shared by its attempts. They all run on the
// caller's executor, one step at a time, so nothing here needs a lock.
struct Stagger {
  Stagger(asio::any_io_executor executor, std::vector<ConnectAttempt> attempts,
          std::chrono::milliseconds attempt_limit)
      : plan(std::move(attempts)), limit(attempt_limit), next_due(std::move(executor)) {}

  std::vector<ConnectAttempt> plan;
  std::chrono::milliseconds limit;
  Clock::time_point start = Clock::now();
  std::size_t running = 0;
  std::optional<ConnectFailure> recorded;
  // The wait for the next attempt's due time, cut short when no attempt runs any more.
  asio::steady_timer next_due;

  void record(ConnectFailure failure) {
    const bool keeps_connect_failed = failure.kind == ConnectFailure::Kind::ConnectTimeout &&
                                      recorded &&
                                      recorded->kind == ConnectFailure::Kind::ConnectFailed;
    if (!keeps_connect_failed) recorded = std::move(failure);
  }

  // An attempt failed: when none runs any more, the next one starts at once.
  [[noreturn]] void fail(ConnectFailure failure) {
    record(std::move(failure));
    --running;
    if (running == 0) next_due.cancel();
    throw AttemptFailed{};
  }
};

// One TCP connect under the limit, counted from its own start. The attempt counts as
// running from the moment the race launches it.
asio::awaitable<tcp::socket> run_attempt(Stagger& stagger, std::size_t index) {
  using namespace asio::experimental::awaitable_operators;
  const tcp::endpoint address = stagger.plan[index].address;
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  asio::steady_timer limit(executor, stagger.limit);
  std::error_code error;
  auto outcome = co_await (socket.async_connect(address, into(error)) ||
                           limit.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) stagger.fail(ConnectFailure{ConnectFailure::Kind::ConnectTimeout, {}});
  if (error == asio::error::operation_aborted) {
    --stagger.running;
    throw std::system_error(error);
  }
  if (error) {
    stagger.fail(ConnectFailure{ConnectFailure::Kind::ConnectFailed,
                                fmt::format("{}: {}", format_address(address), error.message())});
  }
  --stagger.running;
  co_return socket;
}

// Waits until attempt `index` is due, or until no attempt runs any more.
asio::awaitable<void> wait_until_due(Stagger& stagger, std::size_t index) {
  const Clock::time_point due = stagger.start + stagger.plan[index].delay;
  while (stagger.running > 0 && Clock::now() < due) {
    stagger.next_due.expires_at(due);
    std::error_code error;
    co_await stagger.next_due.async_wait(into(error));
    // A cut-short wait loops back; a cancelled one throws at the next wait.
    if (error && error != asio::error::operation_aborted) throw std::system_error(error);
  }
}

asio::awaitable<tcp::socket> race_from(Stagger& stagger, std::size_t index);

asio::awaitable<tcp::socket> start_when_due(Stagger& stagger, std::size_t index) {
  co_await wait_until_due(stagger, index);
  co_return co_await race_from(stagger, index);
}

// Attempt `index` and, concurrently, the later ones as they come due: the first
// connection wins and the others are cancelled, which closes their sockets.
asio::awaitable<tcp::socket> race_from(Stagger& stagger, std::size_t index) {
  using namespace asio::experimental::awaitable_operators;
  ++stagger.running;
  if (index + 1 == stagger.plan.size()) co_return co_await run_attempt(stagger, index);
  auto winner = co_await (run_attempt(stagger, index) || start_when_due(stagger, index + 1));
  co_return std::visit([](tcp::socket& socket) { return std::move(socket); }, winner);
}

[[nodiscard]] ConnectFailure proxy_unreachable(const ProxyEndpoint& proxy,
                                               const ConnectFailure& inner) {
  if (inner.kind == ConnectFailure::Kind::ConnectTimeout) return inner;
  return ConnectFailure::proxy_failed(fmt::format("proxy {} unreachable: {}",
                                                  format_authority(proxy.host, proxy.port),
                                                  connect_failure_detail(inner)));
}

using Resolved = std::expected<std::vector<tcp::endpoint>, std::error_code>;

// A name resolution and its waiter. The resolver cannot be interrupted (a cancelled
// async_resolve still waits for the system's lookup), so the lookup runs on its own and
// a dial that is dropped stops waiting at once; a late outcome is discarded.
struct PendingResolution {
  explicit PendingResolution(const asio::any_io_executor& executor)
      : done(executor, asio::steady_timer::time_point::max()) {}
  std::optional<Resolved> outcome;
  asio::steady_timer done;  // cancelled when the outcome is in
};

asio::awaitable<void> run_resolution(std::shared_ptr<PendingResolution> pending, std::string host,
                                     std::uint16_t port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  std::error_code error;
  auto results = co_await resolver.async_resolve(host, std::to_string(port),
                                                 tcp::resolver::numeric_service, into(error));
  if (error) {
    pending->outcome = std::unexpected(error);
  } else {
    std::vector<tcp::endpoint> addresses;
    for (const auto& entry : results) addresses.push_back(entry.endpoint());
    pending->outcome = std::move(addresses);
  }
  pending->done.cancel();
}

[[nodiscard]] asio::awaitable<Resolved> resolve(const std::string& host, std::uint16_t port) {
  // The lookup runs on this executor too, so `pending` is only touched on it.
  const auto executor = co_await asio::this_coro::executor;
  auto pending = std::make_shared<PendingResolution>(executor);
  asio::co_spawn(executor, run_resolution(pending, host, port), asio::detached);
  while (!pending->outcome) {
    std::error_code error;
    co_await pending->done.async_wait(into(error));
    if (!pending->outcome) throw_if_aborted(error);
  }
  co_return std::move(*pending->outcome);
}

// Reads the proxy's reply one byte at a time, so the bytes after its header stay
// in the connection for the tunnel.
asio::awaitable<ProxyReplyReader::State> read_proxy_reply(tcp::socket& socket,
                                                          ProxyReplyReader& reader) {
  while (reader.state() == ProxyReplyReader::State::Reading) {
    char byte = 0;
    std::error_code error;
    const std::size_t count = co_await socket.async_read_some(asio::buffer(&byte, 1), into(error));
    throw_if_aborted(error);
    if (error == asio::error::eof) {
      reader.on_eof();
    } else if (error) {
      reader.on_read_error(error.message());
    } else if (count == 1) {
      reader.feed(byte);
    }
  }
  co_return reader.state();
}

[[nodiscard]] asio::awaitable<DialOutcome> dial_direct(const std::string& host,
                                                       std::uint16_t port) {
  Resolved addresses = co_await resolve(host, port);
  if (!addresses) {
    co_return std::unexpected(ConnectFailure{
        ConnectFailure::Kind::DnsFailed, fmt::format("{}: {}", host, addresses.error().message())});
  }
  co_return co_await connect_staggered(plan_connect_attempts(*addresses), kConnectAttemptLimit);
}

[[nodiscard]] asio::awaitable<DialOutcome> dial_proxy(ProxyEndpoint proxy, const std::string& host,
                                                      std::uint16_t port) {
  Resolved addresses = co_await resolve(proxy.host, proxy.port);
  if (!addresses) {
    co_return std::unexpected(ConnectFailure::proxy_failed(
        fmt::format("proxy {} did not resolve: {}", proxy.host, addresses.error().message())));
  }
  DialOutcome connected =
      co_await connect_staggered(plan_connect_attempts(*addresses), kConnectAttemptLimit);
  if (!connected) co_return std::unexpected(proxy_unreachable(proxy, connected.error()));
  tcp::socket socket = std::move(*connected);

  const std::string request = connect_request(format_authority(host, port), core::kProductVersion);
  std::error_code write_error;
  co_await asio::async_write(socket, asio::buffer(request), into(write_error));
  throw_if_aborted(write_error);
  if (write_error) co_return std::unexpected(proxy_write_failure(write_error.message()));

  ProxyReplyReader reader;
  if (co_await read_proxy_reply(socket, reader) != ProxyReplyReader::State::Admitted) {
    co_return std::unexpected(reader.failure());
  }
  co_return std::move(socket);
}

// The dialled connection set to send each write at once (TCP_NODELAY); a failure to set
// it costs only latency.
DialOutcome sending_without_delay(DialOutcome dialled) {
  std::error_code error;
  if (dialled) static_cast<void>(dialled->set_option(tcp::no_delay(true), error));
  if (error) {
    ZARN_DEBUG(kConnectLogTarget, "could not turn off send coalescing (TCP_NODELAY)",
               core::log::display("error", error.message()));
  }
  return dialled;
}

}  // namespace

std::vector<ConnectAttempt> plan_connect_attempts(const std::vector<tcp::endpoint>& resolved) {
  std::vector<ConnectAttempt> plan;
  if (resolved.empty()) return plan;
  const tcp::endpoint& first = resolved.front();
  plan.push_back(ConnectAttempt{first, std::chrono::milliseconds{0}});
  for (std::size_t i = 1; i < resolved.size(); ++i) {
    if (resolved[i].address().is_v6() != first.address().is_v6()) {
      plan.push_back(ConnectAttempt{resolved[i], kSecondAttemptDelay});
      break;
    }
  }
  return plan;
}

asio::awaitable<DialOutcome> connect_staggered(std::vector<ConnectAttempt> plan,
                                               std::chrono::milliseconds limit) {
  if (plan.empty()) {
    co_return std::unexpected(ConnectFailure{ConnectFailure::Kind::DnsFailed, "no addresses"});
  }
  Stagger stagger(co_await asio::this_coro::executor, std::move(plan), limit);
  std::exception_ptr failed;
  try {
    co_return co_await race_from(stagger, 0);
  } catch (...) {
    failed = std::current_exception();
  }
  // Every attempt failed, or the race was cancelled, which ends the coroutine.
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancelled != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);
  }
  if (!stagger.recorded) std::rethrow_exception(failed);
  co_return std::unexpected(std::move(*stagger.recorded));
}

asio::awaitable<DialOutcome> dial_route(const ConnectRoute& route, std::string host,
                                        std::uint16_t port) {
  if (const auto* proxy = std::get_if<ProxyEndpoint>(&route)) {
    DialOutcome tunnel = co_await dial_proxy(*proxy, host, port);
    co_return sending_without_delay(std::move(tunnel));
  }
  DialOutcome direct = co_await dial_direct(host, port);
  co_return sending_without_delay(std::move(direct));
}

}  // namespace zarn::host::connect
