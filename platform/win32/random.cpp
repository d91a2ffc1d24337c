/*
 * Fills a buffer from the system-preferred random generator, aborting the process rather than
 * returning partly filled.
 */
#include "platform/api/random.hpp"

#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace zarn::platform {

void fill_random(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // Each call takes at most 0x10000000 bytes: 600,000,000 go as 268,435,456 twice, then
    // 63,129,088.
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 0x10000000));
    const NTSTATUS status = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done),
                                              chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      std::fputs("the operating system's random source failed\n", stderr);
      std::abort();
    }
    done += chunk;
  }
}

}  // namespace zarn::platform
