#pragma once

// Everything the host tells the page: one host message, a compact JSON object whose
// first key is the host "incarnation", second the event's "type", then the event's own
// keys in their fixed order. Keys are never sorted or repeated.
//
//   {"incarnation":"…","type":"tavrel.ack","request_id":"4","ok":true}
//
// Optional fields follow one of two rules, noted on each: "omitted" (the key is left
// out when the value is absent) or "null" (the key is always written, null when absent).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/product_version.hpp"
#include "core/uuid.hpp"
#include "privacy/privacy_gate.hpp"

namespace zarn::host {

// The protocol version this host speaks; every presence and status carries it.
inline constexpr std::uint32_t kHostProtocol = 2;

// The code of a refusal ("ok" false).
enum class ErrorCode : std::uint8_t {
  Incompatible,
  StaleIncarnation,
  StaleFloor,
  StaleFence,
  Busy,
  NotOwner,
  StaleGeneration,
  ApiHostNotAllowed,
  MicOpen,
  NoSoftphone,
  WsAuth,
  WsClosed,
  SessionConflict,
  NotAllowed,
  NotInstalled,
  BlockedByPolicy,
  Failed,
};
inline constexpr std::size_t kErrorCodeCount = 17;

enum class CaptureState : std::uint8_t {
  Starting,
  Admitted,
  Streaming,
  Paused,
  Stopping,
  Stopped,
  Error,
};
enum class TokenReason : std::uint8_t { Reconnect, Expired };
enum class QueryState : std::uint8_t { Active, AbsentDrained, ForeignIncarnation };
enum class SourceHealth : std::uint8_t { Ok, NoPackets, DeviceInvalidated, NoSoftphone };
enum class SystemSourceKind : std::uint8_t { ProcessLoopback, SessionEndpoint, DefaultEndpoint };
enum class PresenceError : std::uint8_t {
  PermissionRequired,
  NotInstalled,
  BlockedByPolicy,
  Failed,
};

// Wire texts: "stale-incarnation", "streaming", "released", "absent-drained", …
std::string_view error_code_text(ErrorCode code);
std::string_view capture_state_text(CaptureState state);
std::string_view privacy_phase_text(PrivacyPhase phase);
std::string_view token_reason_text(TokenReason reason);
std::string_view query_state_text(QueryState state);
std::string_view source_health_text(SourceHealth health);
std::string_view system_source_kind_text(SystemSourceKind kind);
std::string_view presence_error_text(PresenceError error);
// The capitalised name used inside the host only ("Streaming"): coalescing keys.
std::string_view capture_state_name(CaptureState state);

struct ActiveCapture {
  std::string capture{};
  core::Uuid session_id{};
  std::uint64_t generation = 0;
  CaptureState state = CaptureState::Starting;
  PrivacyState privacy{};
  bool barrier_pending = false;

  friend bool operator==(const ActiveCapture&, const ActiveCapture&) = default;
};

struct MicStatus {
  std::string endpoint_id{};
  std::string name{};
  float rms = 0.0f;  // null on the wire when not finite
  SourceHealth health = SourceHealth::Ok;

  friend bool operator==(const MicStatus&, const MicStatus&) = default;
};

struct SystemStatus {
  SystemSourceKind source = SystemSourceKind::DefaultEndpoint;
  std::string endpoint_id{};
  std::string name{};
  std::optional<std::uint32_t> pid{};  // null
  float rms = 0.0f;                    // null on the wire when not finite
  SourceHealth health = SourceHealth::Ok;

  friend bool operator==(const SystemStatus&, const SystemStatus&) = default;
};

struct CaptureDevice {
  std::string endpoint_id{};
  std::string name{};
  bool is_default_comms = false;

  friend bool operator==(const CaptureDevice&, const CaptureDevice&) = default;
};

struct RenderSession {
  std::uint32_t pid = 0;
  std::string image_path{};
  std::string endpoint_id{};
  std::string endpoint_name{};

  friend bool operator==(const RenderSession&, const RenderSession&) = default;
};

// "tavrel.ack": the reply to a command.
struct Ack {
  std::string request_id{};
  bool ok = false;
  std::optional<std::string> capture{};       // omitted
  std::optional<std::uint64_t> generation{};  // omitted
  std::optional<PrivacyState> privacy{};      // omitted
  std::optional<ErrorCode> code{};            // omitted
  std::optional<std::string> detail{};        // omitted

  friend bool operator==(const Ack&, const Ack&) = default;
};

// "tavrel.token_needed"
struct TokenNeeded {
  std::string capture{};
  TokenReason reason = TokenReason::Reconnect;

  friend bool operator==(const TokenNeeded&, const TokenNeeded&) = default;
};

// "tavrel.status"
struct Status {
  std::string capture{};
  core::Uuid session_id{};
  std::uint64_t generation = 0;
  std::string version{core::kProductVersion};
  std::uint32_t protocol = kHostProtocol;
  CaptureState state = CaptureState::Starting;
  PrivacyState privacy{};
  bool barrier_pending = false;
  MicStatus mic{};
  SystemStatus system{};
  bool rebound = false;
  std::string at{};                     // UTC time text, "YYYY-MM-DDTHH:MM:SS.mmmZ"
  std::optional<std::string> detail{};  // omitted

  friend bool operator==(const Status&, const Status&) = default;
};

// "tavrel.presence"
struct Presence {
  bool installed = true;
  std::string version{core::kProductVersion};
  std::uint32_t protocol = kHostProtocol;
  bool busy = false;
  std::optional<PresenceError> error{};  // null

  friend bool operator==(const Presence&, const Presence&) = default;
};

// "tavrel.devices"
struct Devices {
  std::string request_id{};
  std::vector<CaptureDevice> capture{};
  std::vector<RenderSession> render_sessions{};

  friend bool operator==(const Devices&, const Devices&) = default;
};

// "tavrel.reconciliation"
struct Reconciliation {
  std::string request_id{};
  std::string query_capture{};
  std::string query_incarnation{};
  QueryState query_state = QueryState::AbsentDrained;
  std::optional<ActiveCapture> active{};        // null
  std::optional<core::Uuid> pending_session{};  // null

  friend bool operator==(const Reconciliation&, const Reconciliation&) = default;
};

using HostEvent = std::variant<Ack, TokenNeeded, Status, Presence, Devices, Reconciliation>;

// The event's "type" text, e.g. "tavrel.ack".
std::string_view host_event_type(const HostEvent& event);

// Appends the host message (incarnation text, then the event) as compact JSON to
// `out`. Cannot fail: texts that are not valid UTF-8 are written with U+FFFD.
void serialize_host_message(std::string& out, std::string_view incarnation, const HostEvent& event);
std::string host_message_json(std::string_view incarnation, const HostEvent& event);

// The coalescing key of a status: "<capture>:<generation>:<State name>", e.g.
// "c-1:3:Streaming".
std::string status_coalescing_key(const Status& status);
// The outbox's key for an event: present only for a status that has no detail and is
// not rebound; every other event (and such statuses) is queued on its own.
std::optional<std::string> outbox_coalescing_key(const HostEvent& event);

}  // namespace zarn::host
