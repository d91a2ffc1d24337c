#pragma once

// The record of the last successful connection: after each admitted server socket a
// writer stores the API host and the time in the state file, on the blocking pool and
// one writer after another.

#include <string>
#include <string_view>

#include "session/session.hpp"

namespace zarn::host {

// Starts the writer for an admission to `api_host`. It waits for the previous writer
// first, so writes land in admission order; the session keeps only the newest one.
void write_connection_state(Session& session, std::string api_host);

// The blocking write: `api_host` and the current UTC time into the state file, the
// other members kept as read. A failure is logged, never reported.
void persist_last_connection_job(std::string_view api_host);

}  // namespace zarn::host
