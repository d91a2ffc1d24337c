#pragma once

// The Boost.Beast side of the benchmark: the reference client, and the server both clients
// talk to. Only beast_peer.cpp sees Boost; everything else sees these declarations.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tools/socket-bench/measure.hpp"

namespace zarn::socket_bench {

// Connects to 127.0.0.1:`port` as "localhost", verifying the server against `ca_file`
// only, sends `count` binary frames of `frame`, one write each, then closes with 1000 and
// waits for the server's Close. Throws std::exception on any failure.
PathRun run_beast_client(const std::string& ca_file, std::uint16_t port,
                         std::span<const std::uint8_t> frame, std::size_t count);

// The same in a coroutine on an io_context run by the calling thread: co_await on each
// asynchronous write, as a program built on coroutines (like ours) would use Beast.
PathRun run_beast_coroutine_client(const std::string& ca_file, std::uint16_t port,
                                   std::span<const std::uint8_t> frame, std::size_t count);

// The server, run in its own process: TLS with `cert_file` and `key_file`, listening on
// 127.0.0.1 at an ephemeral port. Prints "port <n>" once, then for each connection in
// turn reads and discards frames until the client's Close, answers it and prints
// "frames <n>" ("error <text>" when the connection failed). Runs until killed.
int serve(const std::string& cert_file, const std::string& key_file);

}  // namespace zarn::socket_bench
