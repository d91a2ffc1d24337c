/*
 * Fills the span from getrandom, looping because one call may return fewer bytes than asked,
 * retrying on EINTR and aborting on any other error.
 */
#include "platform/api/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace zarn::platform {

void fill_random(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fputs("the operating system's random source failed\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace zarn::platform
