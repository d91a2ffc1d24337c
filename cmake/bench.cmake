# The benchmark programs, each a target of its own, named here one by one (scripts/bench
# runs them all: `make bench` at length in the Release preset "bench", `make bench-brief`
# for a few seconds each from the linux build, so that a broken benchmark fails
# `make test`). Included from the Linux build when ZARN_BENCH is on. They are not part
# of `all`: only the bench targets build them.
find_package(benchmark REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
find_package(Boost 1.74 REQUIRED)

add_custom_target(zarn_benchmarks)

# A Google Benchmark program from one source; extra arguments are more libraries.
# Without its own main() it gets Google Benchmark's.
function(zarn_gbench name source)
  add_executable(${name} EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/${source})
  target_link_libraries(${name} PRIVATE zarn_app benchmark::benchmark ${ARGN})
  target_compile_options(${name} PRIVATE ${ZARN_WARNINGS})
  add_dependencies(zarn_benchmarks ${name})
endfunction()

# The capture conversion against speexdsp's resampler at quality 3 (Debian libspeexdsp-dev).
zarn_gbench(zarn_convert_bench audio/convert_bench.cpp benchmark::benchmark_main
            PkgConfig::SPEEXDSP)
# A released capture's audio path on the session loop.
zarn_gbench(zarn_playout_bench session/playout_bench.cpp benchmark::benchmark_main)
# What an idle routing monitor costs on a real-time simulated machine, against its CPU
# budget (its own main: `--check` fails the run when over budget).
zarn_gbench(zarn_routing_monitor_bench audio/capture/routing_monitor_bench.cpp)
# What a simulated device costs a capture thread per packet, besides the sleep.
zarn_gbench(zarn_sim_device_bench platform/sim/core_audio_bench.cpp)

# The server connection's send path against Boost.Beast (Debian libboost-dev, headers
# only): a program of its own, since it runs a server process and times whole
# connections. Boost.Asio lives beside the standalone asio in this program only, in
# beast_peer.cpp; Boost's headers come in as SYSTEM includes through Boost::headers.
add_executable(zarn_socket_bench EXCLUDE_FROM_ALL
               ${CMAKE_SOURCE_DIR}/tools/socket-bench/main.cpp
               ${CMAKE_SOURCE_DIR}/tools/socket-bench/our_client.cpp
               ${CMAKE_SOURCE_DIR}/tools/socket-bench/report.cpp
               ${CMAKE_SOURCE_DIR}/tools/socket-bench/beast_peer.cpp)
target_link_libraries(zarn_socket_bench PRIVATE zarn_app Boost::headers OpenSSL::SSL OpenSSL::Crypto)
target_compile_options(zarn_socket_bench PRIVATE ${ZARN_WARNINGS})
add_dependencies(zarn_benchmarks zarn_socket_bench)

# The support ZIP writer on one log folder, timed per run; tools/zip_bench.py runs it beside
# Python's zipfile at the same level on the same file.
add_executable(zarn-zip-bench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tools/zip-bench/zip_bench.cpp)
target_link_libraries(zarn-zip-bench PRIVATE zarn_app)
target_compile_options(zarn-zip-bench PRIVATE ${ZARN_WARNINGS})
add_dependencies(zarn_benchmarks zarn-zip-bench)

# tools/bench_capture.py runs the product itself.
add_dependencies(zarn_benchmarks zarn-tavrel-cli)

# The yardstick tools/bench_capture.py measures the host against: the same capture, frames
# and sends with only the wake-ups they need (tools/stream-reference).
add_executable(zarn-stream-reference EXCLUDE_FROM_ALL
               ${CMAKE_SOURCE_DIR}/tools/stream-reference/main.cpp
               ${CMAKE_SOURCE_DIR}/tools/stream-reference/capture.cpp
               ${CMAKE_SOURCE_DIR}/tools/stream-reference/session.cpp
               ${CMAKE_SOURCE_DIR}/tools/stream-reference/socket.cpp)
target_link_libraries(zarn-stream-reference PRIVATE zarn_app OpenSSL::SSL OpenSSL::Crypto)
target_compile_options(zarn-stream-reference PRIVATE ${ZARN_WARNINGS})
add_dependencies(zarn_benchmarks zarn-stream-reference)
