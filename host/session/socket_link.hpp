#pragma once

// The session's side of a capture's socket task: opening it with its three queues,
// what its reports do to the capture, the fresh-token reconnect, and closing the link.

#include <optional>
#include <string>
#include <string_view>

#include "host/session/session.hpp"

namespace zarn::host {

// Starts a socket task for the capture (replacing and aborting an earlier one) with
// new queues, and makes the phase Starting.
void open_server_socket(Session& session, Capture& capture, std::string token);

// A report of the socket task. Without a capture it is dropped. Admission marks the
// link admitted; a disconnect closes the receivers and takes the link out of the
// capture, then ends the capture: quietly while stopping, as a normal end after close
// 1000 or 4410. Every other loss fails the capture with the reason's text (this build
// does not wait for a fresh token).
void on_socket_event(Session& session, SocketEvent event);

// The socket task's final reason, or none when its queue closed without one.
void on_socket_task_ended(Session& session, std::optional<DisconnectReason> reason);

// "tavrel.token". This build does not reconnect: after the capture checks the token is
// refused "failed", "reconnecting is not available in this version".
void refresh_token(Session& session, std::string_view request_id, std::string_view capture,
                   std::string_view token);

// Asks the capture's socket task to finish. True when an admitted task was asked to
// close after what is queued (the caller waits for its end); a connecting task is
// aborted instead and false is returned.
bool close_socket_channels(Session& session);

// Closes and releases the receivers of the socket task's events and final reason.
void close_socket_receivers(Session& session);

}  // namespace zarn::host
