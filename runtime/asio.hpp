#pragma once

// The one way into asio for this program: include this rather than <asio.hpp>.
//
// A C library header comes first on purpose: with mingw-w64 it brings in the
// toolchain's own _WIN32_WINNT (Windows 10), which asio checks before it includes any
// system header; without it asio warns and assumes Windows 7.
#include <stdint.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
