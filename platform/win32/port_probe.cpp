#include "platform/api/port_probe.hpp"

namespace zarn::platform {

// SO_REUSEADDR on Windows binds over a live listener of another socket.
bool occupancy_bind_reuses_address() {
  return false;
}

}  // namespace zarn::platform
