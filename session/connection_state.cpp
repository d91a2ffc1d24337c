/*
 * Writes the last successful connection on the blocking pool. Each writer first joins the one it
 * replaced, so writes run one after another, and failures are logged in the writer itself.
 */
#include "session/connection_state.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "config/state_file.hpp"
#include "core/log.hpp"

namespace zarn::host {

void persist_last_connection_job(std::string_view api_host) {
  // A failed update only logs a warning; the caller learns nothing of it.
  if (core::Result<void> written = update_last_successful_connection(api_host); !written) {
    ZARN_WARN(kSessionLogTarget, "could not persist last successful connection",
              display("error", written.error()));
  }
}

void write_connection_state(Session& session, std::string api_host) {
  // The old handle is moved into the new writer, and the session keeps only the new one.
  std::optional<runtime::JoinHandle<void>> previous =
      std::exchange(session.connection_state_writer, std::nullopt);
  session.connection_state_writer = session.blocking().spawn(
      [previous = std::move(previous), api_host = std::move(api_host)](std::stop_token) mutable {
        // Joining first makes an earlier admission's write finish before this one.
        if (previous) (void)previous->join();  // its outcome was logged by itself
        // Any exception is caught and logged here, so none leaves the pool job.
        try {
          persist_last_connection_job(api_host);
        } catch (const std::exception& e) {
          ZARN_WARN(kSessionLogTarget, "connection state writer failed",
                    display("error", e.what()));
        } catch (...) {
          ZARN_WARN(kSessionLogTarget, "connection state writer failed",
                    display("error", "unknown exception"));
        }
      });
}

}  // namespace zarn::host
