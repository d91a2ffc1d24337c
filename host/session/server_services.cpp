/*
 * Renders a disconnect reason as the short text used in status and failure reports.
 */
#include "host/session/server_services.hpp"

#include <fmt/format.h>

#include "core/redact.hpp"

namespace zarn::host {

std::string DisconnectReason::text() const {
  switch (kind) {
    case Kind::Evicted:
      return "ws-closed 4410 evicted";
    case Kind::SessionConflict:
      return "session-conflict";
    case Kind::AuthRejected:
      return "ws-auth 1008";
    case Kind::Upstream:
      return "ws-closed 1011 upstream";
    case Kind::Normal:
      return "ws-closed 1000";
    case Kind::Other:
      // Only the reason text goes through redact_tokens: code 4000 with reason R gives "ws-closed
      // 4000 " followed by R redacted.
      return fmt::format("ws-closed {} {}", code, core::redact_tokens(reason));
    case Kind::ClosedByHost:
      return "closed by host";
    case Kind::PrivacyRevoked:
      return "privacy authority revoked";
    case Kind::Socket:
      return "ws-closed: " + core::redact_tokens(reason);
    case Kind::Connect:
      // Class and detail are joined first and then redacted as one string.
      return "connect: " + core::redact_tokens(fmt::format("{}: {}", connect_class, detail));
  }
  // Reached only for a kind value outside the listed enumerators.
  return "ws-closed";
}

}  // namespace zarn::host
