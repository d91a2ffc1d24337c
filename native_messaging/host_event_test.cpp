/*
 * Pins the host message format byte for byte: every event kind with and without its optional
 * fields, string escaping, the text of float levels, each enum's wire text and the coalescing
 * rules. Shared builders (privacy(), status(), kPrivacyJson, kHead) give a baseline that cases
 * copy and change. Every expected text is compared against the whole message, so a reordered,
 * added, missing or renamed key fails. The version and protocol expected in statuses and presences
 * come from the structs' defaults.
 */
#include "native_messaging/host_event.hpp"

#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zarn::host {
namespace {

constexpr std::string_view kIncarnation = "11111111-2222-4333-8444-555555555555";
// Every message starts with the incarnation member and a comma, so the cases below list only the
// text from "type" on.
constexpr std::string_view kHead = R"({"incarnation":"11111111-2222-4333-8444-555555555555",)";

core::Uuid session_uuid() {
  return core::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e").value();
}

// Fields are given in declaration order (floor revision, fence, status sequence, phase), and
// kPrivacyJson expects their keys in that same order.
PrivacyState privacy() {
  return PrivacyState{4, "fence-1", 9, PrivacyPhase::Released};
}
// Reused wherever a privacy object is nested, so its expected text is written only once.
constexpr std::string_view kPrivacyJson =
    R"({"floor_revision":4,"ownership_fence":"fence-1","status_seq":9,"state":"released"})";

// A baseline status with every required field set, no detail and rebound false. Tests copy it and
// change one aspect; its coalescing key is "c-1:3:Streaming".
Status status() {
  Status s;
  s.capture = "c-1";
  s.session_id = session_uuid();
  s.generation = 3;
  s.state = CaptureState::Streaming;
  s.privacy = privacy();
  s.barrier_pending = false;
  s.mic = MicStatus{"mic-ep", "Headset", 0.25f, SourceHealth::Ok};
  s.system = SystemStatus{SystemSourceKind::ProcessLoopback,
                          "spk-ep",
                          "Speakers",
                          4242u,
                          0.5f,
                          SourceHealth::NoPackets};
  s.rebound = false;
  s.at = "2024-05-06T07:08:09.010Z";
  return s;
}

// One row of the table test; the name goes to SCOPED_TRACE so that a failure shows which event
// broke.
struct EventCase {
  std::string name;
  HostEvent event;
  std::string json;  // after the incarnation member
};

TEST(HostEventJson, ExactBytesOfEveryEvent) {
  // One status that switches every optional path at once: detail present (written last), pid
  // absent (null), both levels not finite (null), and different state, source and health texts.
  Status with_detail = status();
  with_detail.detail = "mic replaced";
  with_detail.rebound = true;
  with_detail.state = CaptureState::Paused;
  with_detail.barrier_pending = true;
  with_detail.mic.rms = std::numeric_limits<float>::quiet_NaN();
  with_detail.system.pid.reset();
  with_detail.system.source = SystemSourceKind::DefaultEndpoint;
  with_detail.system.health = SourceHealth::DeviceInvalidated;
  with_detail.system.rms = std::numeric_limits<float>::infinity();

  // The members every status shares between "type" and "state"; the version and protocol texts
  // come from Status's defaults.
  const std::string status_body =
      R"("capture":"c-1","session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","generation":3,)"
      R"("version":"0.5.0","protocol":2,)";

  // Built by assignment so that each presence differs from the default in exactly one field.
  Presence busy_presence;
  busy_presence.busy = true;
  Presence failed_presence;
  failed_presence.error = PresenceError::PermissionRequired;

  // Covers an ack whose generation is 0, which is still written because presence, not value,
  // decides. Also covers the largest uint64 written in full, empty strings in privacy and detail
  // written as "", empty device arrays written as [], and reconciliation with both null and filled
  // members.
  const std::vector<EventCase> cases = {
      {"ack ok, nothing optional", Ack{.request_id = "1", .ok = true},
       R"("type":"tavrel.ack","request_id":"1","ok":true})"},
      {"ack with capture and generation",
       Ack{.request_id = "2", .ok = true, .capture = "c-1", .generation = 3},
       R"("type":"tavrel.ack","request_id":"2","ok":true,"capture":"c-1","generation":3})"},
      {"ack with generation only", Ack{.request_id = "2", .ok = true, .generation = 0},
       R"("type":"tavrel.ack","request_id":"2","ok":true,"generation":0})"},
      {"ack with privacy",
       Ack{.request_id = "3",
           .ok = true,
           .capture = "c-1",
           .generation = 18446744073709551615u,
           .privacy = privacy()},
       R"("type":"tavrel.ack","request_id":"3","ok":true,"capture":"c-1","generation":18446744073709551615,"privacy":)" +
           std::string(kPrivacyJson) + "}"},
      {"refusal",
       Ack{.request_id = "4",
           .ok = false,
           .code = ErrorCode::StaleGeneration,
           .detail = "current generation is 7"},
       R"("type":"tavrel.ack","request_id":"4","ok":false,"code":"stale-generation","detail":"current generation is 7"})"},
      {"ack with every optional field",
       Ack{.request_id = "5",
           .ok = false,
           .capture = "c",
           .generation = 1,
           .privacy = PrivacyState{0, "", 0, PrivacyPhase::Paused},
           .code = ErrorCode::Busy,
           .detail = ""},
       R"("type":"tavrel.ack","request_id":"5","ok":false,"capture":"c","generation":1,)"
       R"("privacy":{"floor_revision":0,"ownership_fence":"","status_seq":0,"state":"paused"},)"
       R"("code":"busy","detail":""})"},
      {"token needed", TokenNeeded{"c-1", TokenReason::Expired},
       R"("type":"tavrel.token_needed","capture":"c-1","reason":"expired"})"},
      {"token needed reconnect", TokenNeeded{"c-2", TokenReason::Reconnect},
       R"("type":"tavrel.token_needed","capture":"c-2","reason":"reconnect"})"},
      {"status", status(),
       R"("type":"tavrel.status",)" + status_body + R"("state":"streaming","privacy":)" +
           std::string(kPrivacyJson) +
           R"(,"barrier_pending":false,)"
           R"("mic":{"endpoint_id":"mic-ep","name":"Headset","rms":0.25,"health":"ok"},)"
           R"("system":{"source":"process-loopback","endpoint_id":"spk-ep","name":"Speakers","pid":4242,"rms":0.5,"health":"no-packets"},)"
           R"("rebound":false,"at":"2024-05-06T07:08:09.010Z"})"},
      {"status with detail, no pid, levels not finite", with_detail,
       R"("type":"tavrel.status",)" + status_body + R"("state":"paused","privacy":)" +
           std::string(kPrivacyJson) +
           R"(,"barrier_pending":true,)"
           R"("mic":{"endpoint_id":"mic-ep","name":"Headset","rms":null,"health":"ok"},)"
           R"("system":{"source":"default-endpoint","endpoint_id":"spk-ep","name":"Speakers","pid":null,"rms":null,"health":"device-invalidated"},)"
           R"("rebound":true,"at":"2024-05-06T07:08:09.010Z","detail":"mic replaced"})"},
      {"presence", Presence{},
       R"("type":"tavrel.presence","installed":true,"version":"0.5.0","protocol":2,"busy":false,"error":null})"},
      {"busy presence", busy_presence,
       R"("type":"tavrel.presence","installed":true,"version":"0.5.0","protocol":2,"busy":true,"error":null})"},
      {"presence with an error", failed_presence,
       R"("type":"tavrel.presence","installed":true,"version":"0.5.0","protocol":2,"busy":false,"error":"permission-required"})"},
      {"no devices", Devices{"6", {}, {}},
       R"("type":"tavrel.devices","request_id":"6","capture":[],"render_sessions":[]})"},
      {"devices",
       Devices{"7",
               {CaptureDevice{"ep-1", "Mic 1", true}, CaptureDevice{"ep-2", "Mic 2", false}},
               {RenderSession{12, "C:\\Apps\\phone.exe", "ep-9", "Speakers"}}},
       R"("type":"tavrel.devices","request_id":"7","capture":[)"
       R"({"endpoint_id":"ep-1","name":"Mic 1","is_default_comms":true},)"
       R"({"endpoint_id":"ep-2","name":"Mic 2","is_default_comms":false}],)"
       R"("render_sessions":[{"pid":12,"image_path":"C:\\Apps\\phone.exe","endpoint_id":"ep-9","endpoint_name":"Speakers"}]})"},
      {"reconciliation, nothing active",
       Reconciliation{"8", "c-1", "inc-x", QueryState::AbsentDrained, std::nullopt, std::nullopt},
       R"("type":"tavrel.reconciliation","request_id":"8","query_capture":"c-1","query_incarnation":"inc-x",)"
       R"("query_state":"absent-drained","active":null,"pending_session":null})"},
      {"reconciliation, active and pending",
       Reconciliation{
           "9", "c-1", "inc-x", QueryState::Active,
           ActiveCapture{"c-1", session_uuid(), 2, CaptureState::Admitted, privacy(), true},
           session_uuid()},
       R"("type":"tavrel.reconciliation","request_id":"9","query_capture":"c-1","query_incarnation":"inc-x",)"
       R"("query_state":"active","active":{"capture":"c-1","session_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
       R"("generation":2,"state":"admitted","privacy":)" +
           std::string(kPrivacyJson) +
           R"(,"barrier_pending":true},"pending_session":"0f8fad5b-d9cb-469f-a165-70867728950e"})"},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole message is compared, so the order and absence of keys are checked along with the
    // values.
    EXPECT_EQ(host_message_json(kIncarnation, c.event), std::string(kHead) + c.json);
  }
}

TEST(HostEventJson, AppendsToTheBuffer) {
  std::string out = "prefix";
  // The buffer is not cleared: the message is appended after the text already there.
  serialize_host_message(out, kIncarnation, Ack{.request_id = "1", .ok = true});
  EXPECT_EQ(out,
            "prefix" + std::string(kHead) + R"("type":"tavrel.ack","request_id":"1","ok":true})");
}

TEST(HostEventJson, StringEscapes) {
  const Ack refusal{.request_id = "r\x1f",
                    .ok = false,
                    .code = ErrorCode::Failed,
                    .detail = "a\"b\\c\nd\x01 /\xC3\xA9\b\f\r\t"};
  EXPECT_EQ(host_message_json("inc", refusal),
            R"({"incarnation":"inc","type":"tavrel.ack","request_id":"r\u001f","ok":false,)"
            R"("code":"failed","detail":"a\"b\\c\nd\u0001 /)"
            "\xC3\xA9"
            R"(\b\f\r\t"})");
}

// Levels use the shortest text that reads back as the same float. Whole values keep ".0",
// 0.123456789f comes out with 8 significant digits, tiny values use exponent form without padding,
// and NaN or negative infinity becomes null.
TEST(HostEventJson, LevelForms) {
  const struct {
    float rms;
    std::string_view json;
  } cases[] = {
      {0.0f, "0.0"},
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {0.123456789f, "0.12345679"},
      {1e-7f, "1e-7"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Status s = status();
    s.mic.rms = c.rms;
    s.system.rms = c.rms;
    const std::string json = host_message_json(kIncarnation, s);
    // The text around "rms" ties each search to one object: "Headset" to the mic, and the pid to
    // the system source, since both carry the same level.
    EXPECT_NE(json.find(R"("name":"Headset","rms":)" + std::string(c.json) + R"(,"health")"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("pid":4242,"rms":)" + std::string(c.json) + R"(,"health")"),
              std::string::npos)
        << json;
  }
}

TEST(HostEventEnums, WireTexts) {
  // Each code beside its text, so that a text moved to another code is caught; every
  // code appears once.
  const std::pair<ErrorCode, std::string_view> codes[] = {
      {ErrorCode::Incompatible, "incompatible"},
      {ErrorCode::StaleIncarnation, "stale-incarnation"},
      {ErrorCode::StaleFloor, "stale-floor"},
      {ErrorCode::StaleFence, "stale-fence"},
      {ErrorCode::Busy, "busy"},
      {ErrorCode::NotOwner, "not-owner"},
      {ErrorCode::StaleGeneration, "stale-generation"},
      {ErrorCode::ApiHostNotAllowed, "api-host-not-allowed"},
      {ErrorCode::MicOpen, "mic-open"},
      {ErrorCode::NoSoftphone, "no-softphone"},
      {ErrorCode::WsAuth, "ws-auth"},
      {ErrorCode::WsClosed, "ws-closed"},
      {ErrorCode::SessionConflict, "session-conflict"},
      {ErrorCode::NotAllowed, "not-allowed"},
      {ErrorCode::NotInstalled, "not-installed"},
      {ErrorCode::BlockedByPolicy, "blocked-by-policy"},
      {ErrorCode::Failed, "failed"},
  };
  // The set catches a code listed twice, and comparing its size with kErrorCodeCount catches a
  // code left out of the list.
  std::set<ErrorCode> seen;
  for (const auto& [code, text] : codes) {
    EXPECT_EQ(error_code_text(code), text);
    EXPECT_TRUE(seen.insert(code).second) << text << " listed twice";
  }
  EXPECT_EQ(seen.size(), kErrorCodeCount);

  // Each state is checked in both forms, so neither the wire text nor the key name can drift apart
  // from the other or from the enum.
  struct StateCase {
    CaptureState state;
    std::string_view text;  // on the wire
    std::string_view name;  // in the coalescing key
  };
  const StateCase states[] = {
      {CaptureState::Starting, "starting", "Starting"},
      {CaptureState::Admitted, "admitted", "Admitted"},
      {CaptureState::Streaming, "streaming", "Streaming"},
      {CaptureState::Paused, "paused", "Paused"},
      {CaptureState::Stopping, "stopping", "Stopping"},
      {CaptureState::Stopped, "stopped", "Stopped"},
      {CaptureState::Error, "error", "Error"},
  };
  for (const StateCase& c : states) {
    EXPECT_EQ(capture_state_text(c.state), c.text);
    EXPECT_EQ(capture_state_name(c.state), c.name);
  }

  EXPECT_EQ(privacy_phase_text(PrivacyPhase::Paused), "paused");
  EXPECT_EQ(privacy_phase_text(PrivacyPhase::Released), "released");
  EXPECT_EQ(token_reason_text(TokenReason::Reconnect), "reconnect");
  EXPECT_EQ(token_reason_text(TokenReason::Expired), "expired");
  EXPECT_EQ(query_state_text(QueryState::Active), "active");
  EXPECT_EQ(query_state_text(QueryState::AbsentDrained), "absent-drained");
  EXPECT_EQ(query_state_text(QueryState::ForeignIncarnation), "foreign-incarnation");
  EXPECT_EQ(source_health_text(SourceHealth::Ok), "ok");
  EXPECT_EQ(source_health_text(SourceHealth::NoPackets), "no-packets");
  EXPECT_EQ(source_health_text(SourceHealth::DeviceInvalidated), "device-invalidated");
  EXPECT_EQ(source_health_text(SourceHealth::NoSoftphone), "no-softphone");
  EXPECT_EQ(system_source_kind_text(SystemSourceKind::ProcessLoopback), "process-loopback");
  EXPECT_EQ(system_source_kind_text(SystemSourceKind::SessionEndpoint), "session-endpoint");
  EXPECT_EQ(system_source_kind_text(SystemSourceKind::DefaultEndpoint), "default-endpoint");
  EXPECT_EQ(presence_error_text(PresenceError::PermissionRequired), "permission-required");
  EXPECT_EQ(presence_error_text(PresenceError::NotInstalled), "not-installed");
  EXPECT_EQ(presence_error_text(PresenceError::BlockedByPolicy), "blocked-by-policy");
  EXPECT_EQ(presence_error_text(PresenceError::Failed), "failed");

  // One check per variant alternative, in HostEvent's order, which catches a type table whose
  // order differs from the variant.
  EXPECT_EQ(host_event_type(Ack{}), "tavrel.ack");
  EXPECT_EQ(host_event_type(TokenNeeded{}), "tavrel.token_needed");
  EXPECT_EQ(host_event_type(Status{}), "tavrel.status");
  EXPECT_EQ(host_event_type(Presence{}), "tavrel.presence");
  EXPECT_EQ(host_event_type(Devices{}), "tavrel.devices");
  EXPECT_EQ(host_event_type(Reconciliation{}), "tavrel.reconciliation");
}

// Only a status with no detail that is not rebound gets a key; every other event gets none.
TEST(HostEventCoalescing, OnlyPlainStatusesHaveAKey) {
  Status plain = status();
  EXPECT_EQ(status_coalescing_key(plain), "c-1:3:Streaming");
  EXPECT_EQ(outbox_coalescing_key(plain), "c-1:3:Streaming");

  Status paused = status();
  paused.state = CaptureState::Paused;
  // The largest uint64 shows the generation is written in full decimal inside the key.
  paused.generation = 18446744073709551615u;
  EXPECT_EQ(outbox_coalescing_key(paused), "c-1:18446744073709551615:Paused");

  // Fields other than capture, generation and state do not enter the key.
  Status other = status();
  other.at = "2030-01-01T00:00:00.000Z";
  other.privacy.status_seq = 10;
  other.mic.rms = 0.75f;
  // Time, status sequence and level all differ, yet the keys match, so the outbox may merge these
  // two statuses.
  EXPECT_EQ(outbox_coalescing_key(other), outbox_coalescing_key(plain));

  Status with_detail = status();
  // An empty detail still counts as present and removes the key.
  with_detail.detail = "";
  EXPECT_EQ(outbox_coalescing_key(with_detail), std::nullopt);
  Status rebound = status();
  rebound.rebound = true;
  EXPECT_EQ(outbox_coalescing_key(rebound), std::nullopt);

  // Every other event kind has no key, whatever its fields hold.
  for (const HostEvent& event :
       std::vector<HostEvent>{Ack{.request_id = "1", .ok = true}, TokenNeeded{}, Presence{},
                              Devices{}, Reconciliation{}}) {
    EXPECT_EQ(outbox_coalescing_key(event), std::nullopt) << host_event_type(event);
  }
}

}  // namespace
}  // namespace zarn::host
