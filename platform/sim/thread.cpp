#include "platform/api/thread.hpp"

#include <pthread.h>

#include <algorithm>
#include <string>

namespace zarn::platform {
namespace {

// Linux thread names hold 15 bytes plus the terminating NUL.
constexpr std::size_t kMaxThreadNameBytes = 15;

}  // namespace

void set_current_thread_name(std::string_view name) {
  std::size_t length = std::min(name.size(), kMaxThreadNameBytes);
  // Never cut a UTF-8 character in two.
  if (length < name.size()) {
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  }
  const std::string truncated(name.substr(0, length));
  ::pthread_setname_np(::pthread_self(), truncated.c_str());
}

}  // namespace zarn::platform
