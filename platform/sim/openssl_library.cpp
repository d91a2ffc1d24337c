#include "platform/sim/openssl_library.hpp"

#include <openssl/ssl.h>

namespace zarn::platform {

void init_openssl() {
  // A failure shows at the first real call, which reports OpenSSL's own error.
  [[maybe_unused]] static const bool initialised =
      OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

}  // namespace zarn::platform
