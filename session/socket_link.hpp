#pragma once

// The session's side of a capture's socket task: opening it with its three queues,
// what its reports do to the capture, the fresh-token reconnect, and closing the link.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "session/session.hpp"

namespace zarn::host {

// How long a lost socket waits for the page's fresh token before the capture fails; the
// page protocol fixes 10 s.
inline constexpr std::chrono::seconds kTokenWait{10};

// Starts a socket task for the capture (replacing and aborting an earlier one) with
// new queues, and makes the phase Starting.
void open_server_socket(Session& session, Capture& capture, std::string token);

// A report of the socket task. Without a capture it is dropped. Admission marks the
// link admitted; a disconnect closes the receivers and takes the link out of the
// capture, then, by the phase, the reason and whether the socket had been admitted:
// a quiet end while stopping; the server's end after close 1000 or 4410; a failure
// for a session conflict, a dial failure, a host-side close or an error before
// admission; otherwise a socket loss: the gate closes and the page is asked for a
// fresh token within 10 s.
void on_socket_event(Session& session, SocketEvent event);

// The socket task's final reason, or none when its queue closed without one.
void on_socket_task_ended(Session& session, std::optional<DisconnectReason> reason);

// "tavrel.token": while a token is awaited, reconnects with it under the next pause
// generation; otherwise refused.
void refresh_token(Session& session, std::string_view request_id, std::string_view capture,
                   std::string_view token);

// Asks the capture's socket task to finish. True when an admitted task was asked to
// close after what is queued (the caller waits for its end); a connecting task is
// aborted instead and false is returned.
bool close_socket_channels(Session& session);

// Closes and releases the receivers of the socket task's events and final reason.
void close_socket_receivers(Session& session);

// A barrier on the socket: the request is queued (waiting for room) and the socket task
// completes its reply cell once the server has answered the barrier ping. True only
// when that happens before `deadline` (an instant of `clock`); a closed queue, a cell
// released uncompleted, the deadline or a stop request are all false. Blocking.
bool request_socket_barrier(const OutboundSender& outbound, const runtime::Clock& clock,
                            runtime::Instant deadline, std::stop_token stop = {});

}  // namespace zarn::host
