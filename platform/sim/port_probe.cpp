/*
 * The simulated platform answers yes: an occupancy bind reuses the address.
 */
#include "platform/api/port_probe.hpp"

namespace zarn::platform {

bool occupancy_bind_reuses_address() {
  return true;
}

}  // namespace zarn::platform
