#pragma once

// Page-command intake: every frame's payload is parsed, logged, passed through the
// admission gates and handed to its handler. Also the three reply shapes through which
// every handler answers a command.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native_messaging/host_event.hpp"
#include "session/session.hpp"

namespace zarn::host {

// Handles one payload to completion: a text that is no command is logged (WARN with
// its line and column) and never answered.
void handle_page_command(Session& session, std::string_view payload);

// A refusal: ok false, the code and the detail after token redaction.
void send_ack_error(Session& session, std::string_view request_id, ErrorCode code,
                    std::string_view detail);
// The same for a detail built at run time, handed over.
void send_redacted_event(Session& session, std::string_view request_id, ErrorCode code,
                         std::string detail);
// An acceptance. With a capture handle it names that capture, and carries the privacy
// record when the handle is the current capture's.
void send_command_reply(Session& session, std::string_view request_id,
                        std::optional<std::string> capture,
                        std::optional<std::uint64_t> generation);

// Whether a command may act on the current capture; when it may not, the refusal has
// been sent.
bool validate_capture_handle(Session& session, std::string_view request_id,
                             std::string_view capture, std::uint64_t generation);

// The presence sent for every hello: busy while a capture exists or a start waits.
Presence hello_presence(const Session& session);

}  // namespace zarn::host
