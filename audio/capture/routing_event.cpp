/*
 * Turns a RoutingEvent into the one-line text the session logs, with one form for each kind. The
 * endpoint id is quoted by core::log::debug_quoted, so a quote inside it comes out escaped.
 */
#include "audio/capture/routing_event.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace zarn::audio {

std::string debug_text(const RoutingEvent& event) {
  // This is quoted once before the switch, even for the two Session kinds that never print it.
  const std::string endpoint = core::log::debug_quoted(event.endpoint_id);
  switch (event.kind) {
    case RoutingEvent::Kind::DeviceAdded:
      return fmt::format("DeviceAdded({})", endpoint);
    case RoutingEvent::Kind::DeviceRemoved:
      return fmt::format("DeviceRemoved({})", endpoint);
    case RoutingEvent::Kind::DefaultChanged:
      // In fmt, a doubled brace prints one literal brace.
      return fmt::format("DefaultChanged {{ role_comms: {}, endpoint_id: {} }}", event.role_comms,
                         endpoint);
    case RoutingEvent::Kind::SessionDisconnected:
      return fmt::format("SessionDisconnected {{ pid: {} }}", event.pid);
    case RoutingEvent::Kind::SessionStateChanged:
      return fmt::format("SessionStateChanged {{ pid: {} }}", event.pid);
    case RoutingEvent::Kind::SessionCreated:
      return fmt::format("SessionCreated {{ pid: {}, endpoint_id: {} }}", event.pid, endpoint);
  }
  // Every enumerator returns inside the switch, so this line is reached only when `kind` holds a
  // value outside the enumeration.
  return "RoutingEvent";
}

}  // namespace zarn::audio
