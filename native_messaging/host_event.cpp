/*
 * Turns each host event into one compact JSON message and maps every enum to its wire text.
 * serialize_host_message opens the object and writes the incarnation and the type from
 * host_event_type. std::visit then picks the write_fields overload for the held alternative, and
 * that overload appends the event's keys in a fixed order. Nested values go through write_privacy,
 * write_mic, write_system and write_active, each of which writes one whole object. All output goes
 * through a single JsonWriter over the caller's string, so the helpers can only append and must be
 * called in key order. The coalescing keys decide which statuses the outbox may merge.
 */
#include "native_messaging/host_event.hpp"

#include <array>
#include <type_traits>

#include "core/json_writer.hpp"

namespace zarn::host {

namespace {

// Looks a value's text up by its underlying number, so each table must list its texts in the
// enum's declaration order. A value beyond the table, such as one cast from a larger number,
// yields "unknown" rather than reading past the end.
template <class Enum, std::size_t N>
std::string_view text_of(const std::array<std::string_view, N>& texts, Enum value) {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? texts[index] : std::string_view("unknown");
}

// The size comes from kErrorCodeCount rather than from the initialisers, and the entries must
// follow ErrorCode's order exactly, because text_of indexes by the code's number.
constexpr std::array<std::string_view, kErrorCodeCount> kErrorCodeTexts = {
    "incompatible",
    "stale-incarnation",
    "stale-floor",
    "stale-fence",
    "busy",
    "not-owner",
    "stale-generation",
    "api-host-not-allowed",
    "mic-open",
    "no-softphone",
    "ws-auth",
    "ws-closed",
    "session-conflict",
    "not-allowed",
    "not-installed",
    "blocked-by-policy",
    "failed",
};
constexpr std::array<std::string_view, 7> kCaptureStateTexts = {
    "starting", "admitted", "streaming", "paused", "stopping", "stopped", "error"};
// Capitalised forms kept apart from the wire texts; only capture_state_name reads them, for
// coalescing keys, so the two tables must stay in the same state order.
constexpr std::array<std::string_view, 7> kCaptureStateNames = {
    "Starting", "Admitted", "Streaming", "Paused", "Stopping", "Stopped", "Error"};
constexpr std::array<std::string_view, 2> kPrivacyPhaseTexts = {"paused", "released"};
constexpr std::array<std::string_view, 2> kTokenReasonTexts = {"reconnect", "expired"};
constexpr std::array<std::string_view, 3> kQueryStateTexts = {"active", "absent-drained",
                                                              "foreign-incarnation"};
constexpr std::array<std::string_view, 4> kSourceHealthTexts = {
    "ok", "no-packets", "device-invalidated", "no-softphone"};
constexpr std::array<std::string_view, 3> kSystemSourceKindTexts = {
    "process-loopback", "session-endpoint", "default-endpoint"};
constexpr std::array<std::string_view, 4> kPresenceErrorTexts = {
    "permission-required", "not-installed", "blocked-by-policy", "failed"};

// Writes a complete object and nothing before it, so the caller must already have written the key,
// as write_active, Ack and Status do with "privacy".
void write_privacy(core::JsonWriter& w, const PrivacyState& p) {
  w.begin_object()
      .key("floor_revision")
      .unsigned_integer(p.floor_revision)
      .key("ownership_fence")
      .string(p.ownership_fence)
      .key("status_seq")
      .unsigned_integer(p.status_seq)
      .key("state")
      .string(privacy_phase_text(p.state))
      .end_object();
}

// Like write_privacy, this writes one whole object after a key the caller has already written
// ("mic").
void write_mic(core::JsonWriter& w, const MicStatus& m) {
  w.begin_object()
      .key("endpoint_id")
      .string(m.endpoint_id)
      .key("name")
      .string(m.name)
      .key("rms")
      .float32(m.rms)  // null when not finite
      .key("health")
      .string(source_health_text(m.health))
      .end_object();
}

void write_system(core::JsonWriter& w, const SystemStatus& s) {
  w.begin_object()
      .key("source")
      .string(system_source_kind_text(s.source))
      .key("endpoint_id")
      .string(s.endpoint_id)
      .key("name")
      .string(s.name)
      .key("pid");
  // "pid" is always present: the number when known, otherwise null, following the header's "null"
  // rule rather than being omitted.
  if (s.pid) {
    w.unsigned_integer(*s.pid);
  } else {
    w.null();
  }
  w.key("rms").float32(s.rms).key("health").string(source_health_text(s.health)).end_object();
}

// Nested under the reconciliation's "active" key. Its privacy object is written and closed before
// "barrier_pending" follows in the same outer object.
void write_active(core::JsonWriter& w, const ActiveCapture& a) {
  w.begin_object()
      .key("capture")
      .string(a.capture)
      .key("session_id")
      .string(a.session_id.to_string())
      .key("generation")
      .unsigned_integer(a.generation)
      .key("state")
      .string(capture_state_text(a.state))
      .key("privacy");
  write_privacy(w, a.privacy);
  w.key("barrier_pending").boolean(a.barrier_pending).end_object();
}

// Writes members only, into the object serialize_host_message has opened. Each optional is tested
// for presence, not value, so a generation of 0 or an empty detail is still written, while a
// disengaged one drops its key.
void write_fields(core::JsonWriter& w, const Ack& e) {
  w.key("request_id").string(e.request_id).key("ok").boolean(e.ok);
  if (e.capture) w.key("capture").string(*e.capture);
  if (e.generation) w.key("generation").unsigned_integer(*e.generation);
  if (e.privacy) {
    w.key("privacy");
    write_privacy(w, *e.privacy);
  }
  if (e.code) w.key("code").string(error_code_text(*e.code));
  if (e.detail) w.key("detail").string(*e.detail);
}

void write_fields(core::JsonWriter& w, const TokenNeeded& e) {
  w.key("capture").string(e.capture).key("reason").string(token_reason_text(e.reason));
}

// Mic and system objects follow privacy in that order; "detail" is the only key that can be left
// out, and it comes last.
void write_fields(core::JsonWriter& w, const Status& e) {
  w.key("capture")
      .string(e.capture)
      .key("session_id")
      .string(e.session_id.to_string())
      .key("generation")
      .unsigned_integer(e.generation)
      .key("version")
      .string(e.version)
      .key("protocol")
      .unsigned_integer(e.protocol)
      .key("state")
      .string(capture_state_text(e.state))
      .key("privacy");
  write_privacy(w, e.privacy);
  w.key("barrier_pending").boolean(e.barrier_pending).key("mic");
  write_mic(w, e.mic);
  w.key("system");
  write_system(w, e.system);
  w.key("rebound").boolean(e.rebound).key("at").string(e.at);
  if (e.detail) w.key("detail").string(*e.detail);
}

// "error" is always written: the presence error text, or null when there is none.
void write_fields(core::JsonWriter& w, const Presence& e) {
  w.key("installed")
      .boolean(e.installed)
      .key("version")
      .string(e.version)
      .key("protocol")
      .unsigned_integer(e.protocol)
      .key("busy")
      .boolean(e.busy)
      .key("error");
  if (e.error) {
    w.string(presence_error_text(*e.error));
  } else {
    w.null();
  }
}

// Both arrays are always written, as [] when empty, and each element is closed before the next
// begins.
void write_fields(core::JsonWriter& w, const Devices& e) {
  w.key("request_id").string(e.request_id).key("capture").begin_array();
  for (const CaptureDevice& d : e.capture) {
    w.begin_object()
        .key("endpoint_id")
        .string(d.endpoint_id)
        .key("name")
        .string(d.name)
        .key("is_default_comms")
        .boolean(d.is_default_comms)
        .end_object();
  }
  w.end_array().key("render_sessions").begin_array();
  for (const RenderSession& r : e.render_sessions) {
    w.begin_object()
        .key("pid")
        .unsigned_integer(r.pid)
        .key("image_path")
        .string(r.image_path)
        .key("endpoint_id")
        .string(r.endpoint_id)
        .key("endpoint_name")
        .string(r.endpoint_name)
        .end_object();
  }
  w.end_array();
}

void write_fields(core::JsonWriter& w, const Reconciliation& e) {
  w.key("request_id")
      .string(e.request_id)
      .key("query_capture")
      .string(e.query_capture)
      .key("query_incarnation")
      .string(e.query_incarnation)
      .key("query_state")
      .string(query_state_text(e.query_state))
      .key("active");
  if (e.active) {
    write_active(w, *e.active);
  } else {
    w.null();
  }
  w.key("pending_session");
  if (e.pending_session) {
    w.string(e.pending_session->to_string());
  } else {
    w.null();
  }
}

}  // namespace

std::string_view error_code_text(ErrorCode code) {
  return text_of(kErrorCodeTexts, code);
}
std::string_view capture_state_text(CaptureState state) {
  return text_of(kCaptureStateTexts, state);
}
std::string_view capture_state_name(CaptureState state) {
  return text_of(kCaptureStateNames, state);
}
std::string_view privacy_phase_text(PrivacyPhase phase) {
  return text_of(kPrivacyPhaseTexts, phase);
}
std::string_view token_reason_text(TokenReason reason) {
  return text_of(kTokenReasonTexts, reason);
}
std::string_view query_state_text(QueryState state) {
  return text_of(kQueryStateTexts, state);
}
std::string_view source_health_text(SourceHealth health) {
  return text_of(kSourceHealthTexts, health);
}
std::string_view system_source_kind_text(SystemSourceKind kind) {
  return text_of(kSystemSourceKindTexts, kind);
}
std::string_view presence_error_text(PresenceError error) {
  return text_of(kPresenceErrorTexts, error);
}

// The table is sized from the variant and read by event.index(), so its texts must keep the order
// of HostEvent's alternatives.
std::string_view host_event_type(const HostEvent& event) {
  static constexpr std::array<std::string_view, std::variant_size_v<HostEvent>> kTypes = {
      "tavrel.ack",      "tavrel.token_needed", "tavrel.status",
      "tavrel.presence", "tavrel.devices",      "tavrel.reconciliation"};
  return kTypes[event.index()];
}

void serialize_host_message(std::string& out, std::string_view incarnation,
                            const HostEvent& event) {
  // The writer appends to out, so any text already in the buffer stays in front of the message.
  core::JsonWriter w(out);
  w.begin_object()
      .key("incarnation")
      .string(incarnation)
      .key("type")
      .string(host_event_type(event));
  // Overload resolution on the alternative's static type picks write_fields, so an alternative
  // with no matching overload does not compile.
  std::visit([&w](const auto& e) { write_fields(w, e); }, event);
  w.end_object();
}

std::string host_message_json(std::string_view incarnation, const HostEvent& event) {
  std::string out;
  // A first allocation sized for a short message; longer messages grow the string as usual.
  out.reserve(128);
  serialize_host_message(out, incarnation, event);
  return out;
}

// Uses the capitalised state name, so capture "c-1", generation 3 and Paused give "c-1:3:Paused".
// Privacy, levels and time do not enter the key, so statuses that differ only in those fields
// share it.
std::string status_coalescing_key(const Status& status) {
  std::string key = status.capture;
  key += ':';
  key += std::to_string(status.generation);
  key += ':';
  key += capture_state_name(status.state);
  return key;
}

std::optional<std::string> outbox_coalescing_key(const HostEvent& event) {
  const Status* status = std::get_if<Status>(&event);
  // detail is checked for presence, so a status with an empty detail gets no key either. Such
  // statuses, rebound ones and every other event kind are queued on their own.
  if (status == nullptr || status->rebound || status->detail) return std::nullopt;
  return status_coalescing_key(*status);
}

}  // namespace zarn::host
