#pragma once

// The one way into asio for this program: include this rather than <asio.hpp>.
//
// A C library header comes first on purpose: with mingw-w64 it brings in the
// toolchain's own _WIN32_WINNT (Windows 10), which asio checks before it includes any
// system header; without it asio warns and assumes Windows 7.
#include <stdint.h>

// asio 1.22 recognises co_await under clang only through the old coroutines TS
// (`__cpp_coroutines` with <experimental/coroutine>), which clang no longer offers in
// C++20 mode; without this it leaves out awaitable and use_awaitable altogether.
// Standard coroutines (<coroutine>) are what it then uses, as it does with g++.
#if defined(__clang__) && !defined(ASIO_HAS_CO_AWAIT) && defined(__cpp_impl_coroutine)
#if __cpp_impl_coroutine >= 201902L && __has_include(<coroutine>)
#define ASIO_HAS_CO_AWAIT 1
#endif
#endif

// std::result_of is deprecated since C++17 (and gone from C++20); asio 1.22 switches
// to std::invoke_result only for MSVC and libc++, so say that libstdc++ has it too.
#if !defined(ASIO_HAS_STD_INVOKE_RESULT)
#define ASIO_HAS_STD_INVOKE_RESULT 1
#endif

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
