#pragma once

// Wall time and the CPU time of this whole process (every thread, user and system), read
// at the edges of a phase. The server runs in another process, so its CPU is not in it.

#include <sys/resource.h>

#include <chrono>
#include <cstddef>

namespace zarn::socket_bench {

struct Sample {
  std::chrono::steady_clock::time_point wall;
  double cpu_seconds = 0;
};

inline Sample sample_now() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return Sample{std::chrono::steady_clock::now(),
                seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

// One measured stretch: `to` minus `from`.
struct Span {
  double wall_seconds = 0;
  double cpu_seconds = 0;
};

inline Span between(const Sample& from, const Sample& to) {
  return Span{std::chrono::duration<double>(to.wall - from.wall).count(),
              to.cpu_seconds - from.cpu_seconds};
}

// One run of one client path: the connect (TCP, TLS, upgrade) and the send phase (the
// first frame through the server's answer to the Close).
struct PathRun {
  Span connect;
  Span send;
  std::size_t frames_sent = 0;
};

}  // namespace zarn::socket_bench
