#pragma once

// OpenSSL, set up once per process before any other call to it. Its clean-up at exit is
// turned off: the process ends while runtime and pool threads may still be inside
// OpenSSL (they are never joined), and a clean-up under them frees what they use.

namespace zarn::platform {

void init_openssl();

}  // namespace zarn::platform
