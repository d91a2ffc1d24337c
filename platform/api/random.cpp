/*
 * Makes a version-4 UUID from sixteen bytes of the operating system's random source.
 */
#include "platform/api/random.hpp"

#include <array>

namespace zarn::platform {

core::Uuid random_uuid() {
  std::array<std::byte, 16> random{};
  fill_random(random);
  return core::Uuid::v4_from_random(random);
}

}  // namespace zarn::platform
