/*
 * Reads the local port from ZARN_TAVREL_LOCAL_PORT. It falls back to the default port when the
 * variable is unset and reports an unparsable value as invalid input.
 */
#include "config/local_port.hpp"

#include "core/config_text.hpp"
#include "platform/api/env.hpp"

namespace zarn::host {

core::Result<std::uint16_t> local_port_override() {
  const auto value = platform::env_text("ZARN_TAVREL_LOCAL_PORT");
  if (!value) return kDefaultLocalPort;
  auto port = core::parse_u16_decimal(*value);
  if (!port) return core::fail(port.error(), core::ErrorKind::InvalidInput);
  return *port;
}

}  // namespace zarn::host
