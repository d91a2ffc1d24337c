/*
 * Takes each page command from its raw payload to a handler. It parses the envelope, gates it and
 * dispatches on the command's type, and it supplies the ack helpers the other session code uses.
 * Hello, list devices and diagnostics always pass. Every other command needs an accepted hello and
 * the host's current incarnation. Every refusal goes through send_redacted_event, which redacts
 * tokens from its detail. A successful ack carries the privacy record only when it names the
 * current capture. Emergency stops and reconciles are not answered here but queued for the drain.
 */
#include "session/intake.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <variant>

#include "core/log.hpp"
#include "core/redact.hpp"
#include "native_messaging/page_command.hpp"
#include "session/capture_end.hpp"
#include "session/capture_start.hpp"
#include "session/drain.hpp"
#include "session/pause_resume.hpp"
#include "session/socket_link.hpp"
#include "session/waiting_requests.hpp"

namespace zarn::host {

Presence hello_presence(const Session& session) {
  Presence presence;
  // The session is busy while a capture exists or a start is still waiting.
  presence.busy = session.capture.has_value() || session.pending_start.has_value();
  return presence;
}

void send_ack_error(Session& session, std::string_view request_id, ErrorCode code,
                    std::string_view detail) {
  send_redacted_event(session, request_id, code, std::string(detail));
}

void send_redacted_event(Session& session, std::string_view request_id, ErrorCode code,
                         std::string detail) {
  session.loop_thread.check();
  Ack ack;
  ack.request_id = std::string(request_id);
  ack.ok = false;
  ack.code = code;
  // Redaction applies to every refusal detail, including formatted ones.
  ack.detail = core::redact_tokens(detail);
  send_host_event(*session.host_io, std::move(ack));
}

void send_command_reply(Session& session, std::string_view request_id,
                        std::optional<std::string> capture,
                        std::optional<std::uint64_t> generation) {
  session.loop_thread.check();
  Ack ack;
  ack.request_id = std::string(request_id);
  ack.ok = true;
  // The privacy record is attached only when the named capture is the current one. Otherwise the
  // capture is echoed without it.
  if (capture && session.capture && session.capture->handle == *capture) {
    ack.privacy = session.capture->privacy.record();
  }
  ack.capture = std::move(capture);
  ack.generation = generation;
  send_host_event(*session.host_io, std::move(ack));
}

bool validate_capture_handle(Session& session, std::string_view request_id,
                             std::string_view capture, std::uint64_t generation) {
  // The checks run in order, and the first one that fails sends a single refusal. A matching
  // handle with a stale generation is refused with the current generation in the detail, before a
  // pending pause or a stopping capture is looked at.
  if (!session.capture) {
    send_ack_error(session, request_id, ErrorCode::NotOwner, "no capture");
    return false;
  }
  const Capture& current = *session.capture;
  if (current.handle != capture) {
    send_ack_error(session, request_id, ErrorCode::NotOwner, "capture handle does not match");
    return false;
  }
  if (generation != current.privacy.generation()) {
    send_redacted_event(session, request_id, ErrorCode::StaleGeneration,
                        fmt::format("current generation is {}", current.privacy.generation()));
    return false;
  }
  if (session.pending_pause) {
    send_ack_error(session, request_id, ErrorCode::StaleGeneration, "pause is completing");
    return false;
  }
  if (current.phase.is(CapturePhase::Kind::Stopping)) {
    send_ack_error(session, request_id, ErrorCode::StaleGeneration, "capture is stopping");
    return false;
  }
  return true;
}

namespace {

void handle_hello(Session& session, const Hello& hello) {
  // Presence is sent before the ack, whether the hello is accepted or refused.
  send_host_event(*session.host_io, hello_presence(session));
  if (hello.protocol == kHostProtocol) {
    session.hello_accepted = true;
    send_command_reply(session, hello.request_id, std::nullopt, std::nullopt);
  } else {
    // An earlier accepted hello stays accepted.
    send_ack_error(session, hello.request_id, ErrorCode::Incompatible, "host requires protocol 2");
  }
}

void handle_pause(Session& session, const ControlEnvelope& envelope, const Pause& pause) {
  // A pause without a floor revision is refused before the gate is touched.
  if (!envelope.floor_revision) {
    send_ack_error(session, pause.request_id, ErrorCode::StaleFloor,
                   "pause requires floor_revision");
    return;
  }
  // Unlike resume, pause checks only the handle and not the generation.
  if (!session.capture || session.capture->handle != pause.capture) {
    send_ack_error(session, pause.request_id, ErrorCode::NotOwner, "capture handle does not match");
    return;
  }
  // The gate closes before anything else happens, whatever generation the page quotes.
  Capture& capture = *session.capture;
  capture.privacy.close_gate(*envelope.floor_revision);
  // The generation passed on is read after the gate has closed.
  pause_capture(session, pause.request_id, pause.capture, capture.privacy.generation());
}

void handle_resume(Session& session, const ControlEnvelope& envelope, const Resume& resume) {
  if (!validate_capture_handle(session, resume.request_id, resume.capture, resume.generation)) {
    return;
  }
  Capture& capture = *session.capture;
  // Resume also requires an admitted or streaming phase, on top of the checks in
  // validate_capture_handle.
  if (!capture.phase.is(CapturePhase::Kind::Admitted) &&
      !capture.phase.is(CapturePhase::Kind::Streaming)) {
    send_ack_error(session, resume.request_id, ErrorCode::StaleGeneration,
                   "resume requires an admitted socket");
    return;
  }
  const ResumeProof proof{envelope.ownership_fence, envelope.floor_revision, envelope.status_seq};
  // A rejected proof maps StaleFloor to StaleFloor and every other refusal to StaleFence.
  if (const auto refusal = capture.privacy.open_gate(proof)) {
    send_ack_error(
        session, resume.request_id,
        *refusal == ProofRefusal::StaleFloor ? ErrorCode::StaleFloor : ErrorCode::StaleFence,
        "resume privacy proof rejected");
    return;
  }
  resume_capture(session, resume.request_id, resume.capture, resume.generation);
}

// Commands served before a hello and whatever the envelope says.
bool is_ungated(const PageCommand& command) {
  return std::holds_alternative<Hello>(command) || std::holds_alternative<ListDevices>(command) ||
         std::holds_alternative<Diagnostics>(command);
}

}  // namespace

void handle_page_command(Session& session, std::string_view payload) {
  CommandParseResult parsed = parse_control_envelope(payload);
  // An unparseable payload gets no ack. Only the line and column of the parse error are logged.
  if (!parsed) {
    ZARN_WARN(kSessionLogTarget, "unparseable page command ignored",
              display("line", parsed.error().line), display("column", parsed.error().column));
    return;
  }
  const ControlEnvelope& envelope = *parsed;
  const PageCommand& command = envelope.command;
  ZARN_INFO(kSessionLogTarget, "command", display("command", page_command_text(command)));

  if (!is_ungated(command)) {
    const std::string& request_id = page_command_request_id(command);
    // The hello check comes before the incarnation check, so a missing hello is reported first.
    if (!session.hello_accepted) {
      send_ack_error(session, request_id, ErrorCode::Incompatible, "protocol 2 hello required");
      return;
    }
    // A missing incarnation is treated like a mismatch.
    if (!envelope.incarnation || *envelope.incarnation != session.host_io->incarnation_text()) {
      send_ack_error(session, request_id, ErrorCode::StaleIncarnation,
                     "host incarnation does not match");
      return;
    }
  }

  std::visit(
      [&](const auto& cmd) {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, Hello>) {
          handle_hello(session, cmd);
        } else if constexpr (std::is_same_v<T, ListDevices>) {
          queue_inventory_request(session, cmd.request_id);
        } else if constexpr (std::is_same_v<T, Diagnostics>) {
          queue_diagnostics_request(session, cmd.request_id);
        } else if constexpr (std::is_same_v<T, Start>) {
          start_capture(session, cmd);
        } else if constexpr (std::is_same_v<T, Token>) {
          refresh_token(session, cmd.request_id, cmd.capture, cmd.token);
        } else if constexpr (std::is_same_v<T, Pause>) {
          handle_pause(session, envelope, cmd);
        } else if constexpr (std::is_same_v<T, Resume>) {
          handle_resume(session, envelope, cmd);
        } else if constexpr (std::is_same_v<T, Stop>) {
          stop_capture(session, cmd.request_id, cmd.capture, cmd.generation);
        } else if constexpr (std::is_same_v<T, EmergencyStop>) {
          // Queued whatever capture it names; the drain answers it.
          end_matching_capture(session, cmd.capture);
          // The emergency stop is queued after end_matching_capture, so the ack of a pause that
          // was cut short is answered before it.
          queue_drain_request(
              session, DrainRequest{DrainRequest::Kind::EmergencyStop, cmd.request_id, {}, {}, 0});
        } else if constexpr (std::is_same_v<T, Reconcile>) {
          queue_reconcile(session, cmd.request_id, cmd.capture, cmd.query_incarnation);
        }
      },
      command);
}

}  // namespace zarn::host
