# Dependencies of the benchmarks only. Included from the Linux build when ZARN_BENCH is on,
# after the zarn_bench target (if any) has been created.

# speexdsp's resampler is the reference that audio/convert_bench.cpp times the capture
# conversion against (Debian libspeexdsp-dev).
if(TARGET zarn_bench)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
  target_link_libraries(zarn_bench PRIVATE PkgConfig::SPEEXDSP)
endif()

# The server connection's send path against Boost.Beast (Debian libboost-dev, headers
# only): a program of its own, since it runs a server process and times whole
# connections (its main is not named *_bench.cpp, which would put it in zarn_bench).
# Boost.Asio lives beside the standalone asio in this program only, in
# beast_peer.cpp; Boost's headers come in as SYSTEM includes through Boost::headers.
find_package(Boost 1.74 REQUIRED)
add_executable(zarn_socket_bench
               ${CMAKE_SOURCE_DIR}/tools/socket-bench/main.cpp
               ${CMAKE_SOURCE_DIR}/tools/socket-bench/our_client.cpp
               ${CMAKE_SOURCE_DIR}/tools/socket-bench/beast_peer.cpp)
target_link_libraries(zarn_socket_bench PRIVATE zarn_host Boost::headers OpenSSL::SSL OpenSSL::Crypto)
target_compile_options(zarn_socket_bench PRIVATE ${ZARN_WARNINGS})

# The support ZIP writer on one log folder, timed per run; tools/zip_bench.py runs it beside
# Python's zipfile at the same level on the same file.
add_executable(zarn-zip-bench ${CMAKE_SOURCE_DIR}/tools/zip-bench/zip_bench.cpp)
target_link_libraries(zarn-zip-bench PRIVATE zarn_host)
target_compile_options(zarn-zip-bench PRIVATE ${ZARN_WARNINGS})
