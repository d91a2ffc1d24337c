/*
 * GoogleTest suite for parse_control_envelope and page_command_text. The first group parses every
 * command by its type text and by its numeric index, then checks envelope values, ignored keys,
 * UUID spellings and integer bounds. A table of bad payloads pins the exact CommandFault, line and
 * column of each refusal. The last group fixes the log text of each command and checks that the
 * bearer token is redacted. The helpers uuid and parse_ok record non-fatal failures and return
 * default values, so one broken case does not stop the others.
 */
#include "native_messaging/page_command.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarn::host {
namespace {

// Builds expected session ids from text. A parse failure is recorded as a test failure and the
// default Uuid is returned, so the comparison that follows fails visibly instead of throwing from
// value().
core::Uuid uuid(std::string_view text) {
  auto parsed = core::Uuid::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(core::Uuid{});
}

// Canonical lowercase spelling; StartMicDeviceIdAndSessionIdForms checks that other spellings
// decode to this same value.
constexpr std::string_view kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Returns the parsed envelope, or records the reason with line:column and returns an empty
// ControlEnvelope. Its command is a default Hello, so later EXPECTs fail rather than crash.
ControlEnvelope parse_ok(std::string_view payload) {
  auto parsed = parse_control_envelope(payload);
  if (!parsed) {
    ADD_FAILURE() << "payload: " << payload << "\nerror: " << parsed.error().reason << " at "
                  << parsed.error().line << ":" << parsed.error().column;
    return ControlEnvelope{};
  }
  return std::move(*parsed);
}

// --- Every command ---

struct CommandCase {
  std::string payload;
  // The case's position in the vector must equal this variant's index, which
  // EveryCommandByTypeText checks with index().
  PageCommand expected;
};

// Cases are listed in variant order with request ids "1" to "10", so position i, variant index i
// and request id i+1 line up.
TEST(PageCommandParse, EveryCommandByTypeText) {
  const std::vector<CommandCase> cases = {
      {R"({"type":"tavrel.hello","request_id":"1","protocol":2,"app_version":"9.1"})",
       Hello{"1", 2, "9.1"}},
      {R"({"type":"tavrel.list_devices","request_id":"2"})", ListDevices{"2"}},
      {R"({"type":"tavrel.start","request_id":"3","session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","token":"tok","api_host":"api.example","mic_device_id":"mic-1","paused":true})",
       Start{"3", uuid(kSession), "tok", "api.example", "mic-1", true}},
      {R"({"type":"tavrel.token","request_id":"4","capture":"c-1","token":"t2"})",
       Token{"4", "c-1", "t2"}},
      {R"({"type":"tavrel.pause","request_id":"5","capture":"c-1","generation":3})",
       Pause{"5", "c-1", 3}},
      {R"({"type":"tavrel.resume","request_id":"6","capture":"c-1","generation":4})",
       Resume{"6", "c-1", 4}},
      {R"({"type":"tavrel.stop","request_id":"7","capture":"c-1","generation":5})",
       Stop{"7", "c-1", 5}},
      {R"({"type":"tavrel.emergency_stop","request_id":"8","capture":"c-2"})",
       EmergencyStop{"8", "c-2"}},
      {R"({"type":"tavrel.reconcile","request_id":"9","capture":"c-3","query_incarnation":"inc"})",
       Reconcile{"9", "c-3", "inc"}},
      {R"({"type":"tavrel.diagnostics","request_id":"10"})", Diagnostics{"10"}},
  };
  // If a command is added to PageCommand without a case here, the test fails instead of silently
  // leaving the new command untested.
  ASSERT_EQ(cases.size(), kPageCommandCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].payload);
    const ControlEnvelope envelope = parse_ok(cases[i].payload);
    EXPECT_EQ(envelope.command.index(), i);
    EXPECT_EQ(envelope.command, cases[i].expected);
    // For example, the Pause case at position 4 must carry request_id "5".
    EXPECT_EQ(page_command_request_id(envelope.command), std::to_string(i + 1));
    // The payload starts with {"type":"<the command's type text>"
    EXPECT_EQ(cases[i].payload.substr(9, cases[i].payload.find('"', 9) - 9),
              page_command_type(envelope.command));
  }
}

// The numeric forms of "type": 2 selects Start, 0 selects Hello and 9 selects Diagnostics. The
// Start payload has no mic_device_id, so that field is nullopt. An empty app_version is accepted.
TEST(PageCommandParse, NumericTypeSelectsVariantByIndex) {
  const auto envelope = parse_ok(
      R"({"type":2,"request_id":"3","session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","token":"t","api_host":"h","paused":false})");
  EXPECT_EQ(envelope.command,
            PageCommand(Start{"3", uuid(kSession), "t", "h", std::nullopt, false}));
  EXPECT_EQ(parse_ok(R"({"type":0,"request_id":"1","protocol":2,"app_version":""})").command,
            PageCommand(Hello{"1", 2, ""}));
  EXPECT_EQ(parse_ok(R"({"type":9,"request_id":"x"})").command, PageCommand(Diagnostics{"x"}));
}

// Envelope keys are mixed in among the command fields in any order. floor_revision at the u64
// maximum is accepted, status_seq 0 counts as present rather than absent, and the escaped quote in
// ownership_fence is decoded.
TEST(PageCommandParse, EnvelopeValues) {
  const auto envelope = parse_ok(
      R"({"incarnation":"inc-1","type":"tavrel.resume","ownership_fence":"f\"1","request_id":"6",)"
      R"("floor_revision":18446744073709551615,"capture":"c","status_seq":0,"generation":7})");
  EXPECT_EQ(envelope.incarnation, "inc-1");
  EXPECT_EQ(envelope.ownership_fence, "f\"1");
  EXPECT_EQ(envelope.floor_revision, 18446744073709551615u);
  EXPECT_EQ(envelope.status_seq, 0u);
  EXPECT_EQ(envelope.command, PageCommand(Resume{"6", "c", 7}));
}

// A missing key and an explicit null both give nullopt, so the envelope cannot tell these two
// cases apart.
TEST(PageCommandParse, MissingAndNullEnvelopeKeysAreAbsent) {
  const std::string hello =
      R"("type":"tavrel.hello","request_id":"1","protocol":2,"app_version":"a")";
  for (const std::string& payload :
       {"{" + hello + "}",
        R"({"incarnation":null,"ownership_fence":null,"floor_revision":null,"status_seq":null,)" +
            hello + "}"}) {
    SCOPED_TRACE(payload);
    const auto envelope = parse_ok(payload);
    EXPECT_FALSE(envelope.incarnation);
    EXPECT_FALSE(envelope.ownership_fence);
    EXPECT_FALSE(envelope.floor_revision);
    EXPECT_FALSE(envelope.status_seq);
    EXPECT_EQ(envelope.command, PageCommand(Hello{"1", 2, "a"}));
  }
}

TEST(PageCommandParse, MemberOrderWhitespaceAndEscapesDoNotMatter) {
  const PageCommand expected = Token{"4", "c-1", "t"};
  for (
      std::string_view payload : {
          R"({"request_id":"4","capture":"c-1","token":"t","type":"tavrel.token"})",
          R"({"capture":"c-1","incarnation":"i","token":"t","type":"tavrel.token","request_id":"4"})",
          " \t\r\n{ \"type\" : \"tavrel.token\" "
          ",\n\"request_id\":\"4\",\"capture\":\"c-1\",\"token\":\"t\"\n} \r\n\t ",
          R"({"typ\u0065":"tavrel.token","request_id":"\u0034","capture":"c-1","token":"t"})",
      }) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(parse_ok(payload).command, expected);
  }
}

// Only known keys are checked. "Type" does not match "type" because keys are case-sensitive.
// "generation" belongs to Pause, so Token ignores its string value. The repeated unknown "x"
// raises no Duplicate, and a nested "type" is not read.
TEST(PageCommandParse, UnknownKeysAreIgnoredWhateverTheirValues) {
  // A key differing from "type" in case, another command's field, a repeated unknown key
  // and deeply nested values are skipped.
  const auto envelope = parse_ok(
      R"({"Type":"tavrel.stop","type":"tavrel.token","generation":"not a number","request_id":"4",)"
      R"("x":1,"x":[true,{"a":null}],"capture":"c","token":"t","protocol":-1.5e3,"extra":{"type":7}})");
  EXPECT_EQ(envelope.command, PageCommand(Token{"4", "c", "t"}));
}

TEST(PageCommandParse, StartMicDeviceIdAndSessionIdForms) {
  // Builds a Start payload from a session_id text and a raw member suffix that is appended before
  // the closing brace; an empty suffix leaves mic_device_id out.
  const auto start = [](std::string_view session_id, std::string_view mic) {
    std::string payload = R"({"type":"tavrel.start","request_id":"1","session_id":")";
    payload += session_id;
    payload += R"(","token":"t","api_host":"h","paused":false)";
    payload += mic;
    payload += "}";
    return payload;
  };
  const auto mic_of = [&](std::string_view mic) {
    return std::get<Start>(parse_ok(start(kSession, mic)).command).mic_device_id;
  };
  // An absent or null mic_device_id gives nullopt, while an empty string is kept as a present
  // empty value.
  EXPECT_EQ(mic_of(""), std::nullopt);
  EXPECT_EQ(mic_of(R"(,"mic_device_id":null)"), std::nullopt);
  EXPECT_EQ(mic_of(R"(,"mic_device_id":"")"), std::optional<std::string>(""));
  EXPECT_EQ(mic_of(R"(,"mic_device_id":"m")"), std::optional<std::string>("m"));

  // Uppercase, braced, urn:uuid-prefixed and hyphen-free spellings all decode to the same Uuid as
  // kSession.
  for (std::string_view form :
       {"0F8FAD5B-D9CB-469F-A165-70867728950E", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
        "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5bd9cb469fa16570867728950e"}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(std::get<Start>(parse_ok(start(form, "")).command).session_id, uuid(kSession));
  }
}

// Upper limits accepted exactly at each field's width: protocol is 32-bit and generation is
// 64-bit. The values one past these limits are in the fault table.
TEST(PageCommandParse, IntegerBounds) {
  const auto hello = [](std::string_view protocol) {
    return R"({"type":"tavrel.hello","request_id":"1","app_version":"a","protocol":)" +
           std::string(protocol) + "}";
  };
  EXPECT_EQ(std::get<Hello>(parse_ok(hello("4294967295")).command).protocol, 4294967295u);
  EXPECT_EQ(std::get<Hello>(parse_ok(hello("0")).command).protocol, 0u);
  EXPECT_EQ(
      std::get<Pause>(
          parse_ok(
              R"({"type":"tavrel.pause","request_id":"1","capture":"c","generation":18446744073709551615})")
              .command)
          .generation,
      18446744073709551615u);
}

// --- Faults and their positions ---

struct FaultCase {
  std::string name;
  std::string payload;
  CommandFault fault;
  // 1-based, counting '\n' bytes before the fault.
  std::size_t line;
  // Bytes from the start of the fault's line to the reported place, so 0 means the place is at the
  // line's first byte.
  std::size_t column;
};

// Column conventions the parser must keep. Faults in the command (unknown or bad type, a duplicate
// type or field, a missing field, a bad field value) sit just past the closing brace. For example,
// {"type":"tavrel.nope","request_id":"1"} is 39 bytes and gives column 39. Envelope faults sit
// after a scalar value or at a container's opening bracket. Syntax faults sit one past the
// offending byte.
TEST(PageCommandParse, FaultsAndPositions) {
  const std::string hello_fields = R"("request_id":"1","protocol":2,"app_version":"a")";
  const std::string hello = R"({"type":"tavrel.hello",)" + hello_fields + "}";
  const std::string pause_head = R"({"type":"tavrel.pause","request_id":"1","capture":"c",)";
  const std::string start_head =
      R"({"type":"tavrel.start","request_id":"1","token":"t","api_host":"h","paused":true,)";
  // Expected columns for single-line payloads whose fault lies at the end are computed from the
  // payload text, so they stay right if the head strings are edited.
  const auto len = [](const std::string& s) { return s.size(); };
  // The top object, 125 arrays and the inner {} make 127 levels, the deepest the parser accepts.
  const std::string nested_127 = R"({"type":"tavrel.diagnostics","request_id":"1","deep":)" +
                                 std::string(125, '[') + "{}" + std::string(125, ']') + "}";
  // The top object and 126 arrays make 127 levels, so the following '{' opens level 128; the fault
  // column is one past that brace, hence len(nested_128_head) + 1.
  const std::string nested_128_head =
      R"({"type":"tavrel.diagnostics","request_id":"1","deep":)" + std::string(126, '[');
  const std::string nested_128 = nested_128_head + "{}" + std::string(126, ']') + "}";

  const std::vector<FaultCase> cases = {
      // Nothing there.
      {"empty", "", CommandFault::Empty, 1, 0},
      {"only whitespace", "  \n ", CommandFault::Empty, 2, 1},
      // Not an object: scalars are consumed, a container's bracket is not.
      {"array", "[1]", CommandFault::NotAnObject, 1, 0},
      {"array after whitespace", "\n  []", CommandFault::NotAnObject, 2, 2},
      {"string", R"("x")", CommandFault::NotAnObject, 1, 3},
      {"number", " 42", CommandFault::NotAnObject, 1, 3},
      {"null", "null", CommandFault::NotAnObject, 1, 4},
      // Required field missing: just past the closing brace.
      {"missing field one line", R"({"type":"tavrel.hello","request_id":"1","protocol":2})",
       CommandFault::MissingField, 1,
       len(R"({"type":"tavrel.hello","request_id":"1","protocol":2})")},
      {"missing field over lines", "{\"type\":\"tavrel.hello\",\n\"request_id\":\"1\"\n  }  \n",
       CommandFault::MissingField, 3, 3},
      {"missing type", R"({"request_id":"1"})", CommandFault::MissingType, 1, 18},
      {"wrapped command", R"({"command":{"type":"tavrel.diagnostics","request_id":"1"}})",
       CommandFault::MissingType, 1, 58},
      // The tag.
      {"unknown type", R"({"type":"tavrel.nope","request_id":"1"})", CommandFault::UnknownCommand,
       1, 39},
      {"type in other case", R"({"type":"Tavrel.Hello","request_id":"1"})",
       CommandFault::UnknownCommand, 1, 40},
      {"type index 10", R"({"type":10})", CommandFault::IndexOutOfRange, 1, 11},
      {"type index u64 max", R"({"type":18446744073709551615})", CommandFault::IndexOutOfRange, 1,
       29},
      {"type index beyond u64", R"({"type":18446744073709551616})", CommandFault::WrongKind, 1, 29},
      {"type -1", R"({"type":-1})", CommandFault::WrongKind, 1, 11},
      {"type -0", R"({"type":-0})", CommandFault::WrongKind, 1, 11},
      {"type 2.0", R"({"type":2.0})", CommandFault::WrongKind, 1, 12},
      {"type 2e0", R"({"type":2e0})", CommandFault::WrongKind, 1, 12},
      {"type null", R"({"type":null})", CommandFault::WrongKind, 1, 13},
      {"type true", R"({"type":true})", CommandFault::WrongKind, 1, 13},
      {"type object", R"({"type":{}})", CommandFault::WrongKind, 1, 11},
      {"type twice", R"({"type":"tavrel.diagnostics","request_id":"1","type":9})",
       CommandFault::Duplicate, 1, 55},
      {"bad first type wins over the repeat", R"({"type":"x","type":9,"request_id":"1"})",
       CommandFault::UnknownCommand, 1, 38},
      // Command fields.
      {"field twice", R"({"type":"tavrel.diagnostics","request_id":"1","request_id":"1"})",
       CommandFault::Duplicate, 1, 63},
      {"text field not a string", R"({"type":"tavrel.diagnostics","request_id":1})",
       CommandFault::WrongKind, 1, 44},
      {"protocol 2^32", R"({"type":0,"request_id":"1","app_version":"a","protocol":4294967296})",
       CommandFault::OutOfRange, 1, 67},
      {"protocol -1", R"({"type":0,"request_id":"1","app_version":"a","protocol":-1})",
       CommandFault::OutOfRange, 1, 59},
      {"protocol -0", R"({"type":0,"request_id":"1","app_version":"a","protocol":-0})",
       CommandFault::WrongKind, 1, 59},
      {"protocol 2.0", R"({"type":0,"request_id":"1","app_version":"a","protocol":2.0})",
       CommandFault::WrongKind, 1, 60},
      {"protocol string", R"({"type":0,"request_id":"1","app_version":"a","protocol":"2"})",
       CommandFault::WrongKind, 1, 60},
      {"generation 2^64", pause_head + R"("generation":18446744073709551616})",
       CommandFault::WrongKind, 1, len(pause_head + R"("generation":18446744073709551616})")},
      {"generation -1", pause_head + R"("generation":-1})", CommandFault::OutOfRange, 1,
       len(pause_head + R"("generation":-1})")},
      {"generation -0", pause_head + R"("generation":-0})", CommandFault::WrongKind, 1,
       len(pause_head + R"("generation":-0})")},
      {"paused twice",
       start_head + R"("session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","paused":1})",
       CommandFault::Duplicate, 1,
       len(start_head + R"("session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","paused":1})")},
      {"paused as number",
       R"({"type":2,"request_id":"1","token":"t","api_host":"h","session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","paused":1})",
       CommandFault::WrongKind, 1, 117},
      {"paused as string",
       R"({"type":2,"request_id":"1","token":"t","api_host":"h","session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","paused":"true"})",
       CommandFault::WrongKind, 1, 122},
      {"session_id 35 chars", start_head + R"("session_id":"0f8fad5b-d9cb-469f-a165-70867728950"})",
       CommandFault::NotAUuid, 1,
       len(start_head + R"("session_id":"0f8fad5b-d9cb-469f-a165-70867728950"})")},
      {"session_id 37 chars",
       start_head + R"("session_id":"0f8fad5b-d9cb-469f-a165-70867728950e0"})",
       CommandFault::NotAUuid, 1,
       len(start_head + R"("session_id":"0f8fad5b-d9cb-469f-a165-70867728950e0"})")},
      {"session_id not a string", start_head + R"("session_id":1})", CommandFault::WrongKind, 1,
       len(start_head + R"("session_id":1})")},
      {"mic_device_id number",
       start_head + R"("session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","mic_device_id":5})",
       CommandFault::WrongKind, 1,
       len(start_head +
           R"("session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","mic_device_id":5})")},
      // Envelope values: a scalar is consumed first, a container is not.
      {"incarnation number", R"({"incarnation":12,"type":9})", CommandFault::WrongKind, 1, 17},
      {"incarnation array", R"({"incarnation": [1],"type":9})", CommandFault::WrongKind, 1, 16},
      {"ownership_fence bool", R"({"ownership_fence":true})", CommandFault::WrongKind, 1, 23},
      {"floor_revision negative", R"({"floor_revision":-1})", CommandFault::OutOfRange, 1, 20},
      {"floor_revision -0", R"({"floor_revision":-0})", CommandFault::WrongKind, 1, 20},
      {"status_seq -0", R"({"status_seq":-0})", CommandFault::WrongKind, 1, 16},
      {"floor_revision fraction", R"({"floor_revision":1.5})", CommandFault::WrongKind, 1, 21},
      {"floor_revision exponent", R"({"floor_revision":1e2})", CommandFault::WrongKind, 1, 21},
      {"floor_revision 2^64", R"({"floor_revision":18446744073709551616})", CommandFault::WrongKind,
       1, 38},
      {"status_seq string", R"({"status_seq":"1"})", CommandFault::WrongKind, 1, 17},
      {"status_seq object", "{\"status_seq\":\n{}}", CommandFault::WrongKind, 2, 0},
      // A repeated envelope key: after the key and the whitespace behind it.
      {"envelope key twice after null", R"({"incarnation":null,"incarnation" :"x"})",
       CommandFault::Duplicate, 1, 34},
      {"status_seq twice", "{\"status_seq\":1,\n\"status_seq\"\n:1}", CommandFault::Duplicate, 3,
       0},
      // After the object.
      {"trailing byte", hello + " x", CommandFault::TrailingCharacters, 1, len(hello) + 2},
      {"second object", hello + "{}", CommandFault::TrailingCharacters, 1, len(hello) + 1},
      {"command fault wins over trailing", R"({"type":"nope"} x)", CommandFault::UnknownCommand, 1,
       15},
      // Grammar.
      {"byte-order mark", "\xEF\xBB\xBF" + hello, CommandFault::Syntax, 1, 1},
      {"cut short", R"({"type":)", CommandFault::Syntax, 1, 8},
      {"cut short in a string", R"({"type":"tav)", CommandFault::Syntax, 1, 12},
      {"trailing comma", R"({"type":9,"request_id":"1",})", CommandFault::Syntax, 1, 28},
      {"single quotes", "{'type':9}", CommandFault::Syntax, 1, 2},
      {"comment", "{/*c*/\"type\":9}", CommandFault::Syntax, 1, 2},
      {"raw control character in a string", "{\"type\":\"a\tb\"}", CommandFault::Syntax, 1, 11},
      {"invalid UTF-8 in an ignored value", "{\"x\":\"\xff\",\"type\":9,\"request_id\":\"1\"}",
       CommandFault::Syntax, 1, 7},
      {"lone surrogate escape", R"({"x":"\udc00","type":9,"request_id":"1"})", CommandFault::Syntax,
       1, 12},
      {"syntax before the brace wins over a command fault", R"({"type":"nope",})",
       CommandFault::Syntax, 1, 16},
      {"nesting 128 levels", nested_128, CommandFault::Nesting, 1, len(nested_128_head) + 1},
  };
  // ASSERT_FALSE returns from the whole test, so a payload that parses by mistake also skips the
  // later cases and the 127-level check.
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_control_envelope(c.payload);
    ASSERT_FALSE(parsed.has_value());
    // The reason is printed on any mismatch so a wrong fault or position can be diagnosed from the
    // output alone.
    EXPECT_EQ(parsed.error().fault, c.fault) << parsed.error().reason;
    EXPECT_EQ(parsed.error().line, c.line) << parsed.error().reason;
    EXPECT_EQ(parsed.error().column, c.column) << parsed.error().reason;
    EXPECT_FALSE(parsed.error().reason.empty());
  }

  // 127 levels, counting the top-level object, still parse.
  EXPECT_EQ(parse_ok(nested_127).command, PageCommand(Diagnostics{"1"}));
}

// When several fields are faulty, the first one in member order is reported: generation comes
// before the numeric request_id. When fields are missing, the first in Start's field order is
// named, whatever order the payload uses. request_id is named first; once it is given, session_id
// is named rather than token.
TEST(PageCommandParse, FirstFaultInMemberOrderAndFirstMissingInTableOrder) {
  // Member order decides between two faulty fields.
  auto parsed = parse_control_envelope(
      R"({"type":"tavrel.pause","generation":"x","request_id":5,"capture":"c"})");
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().reason.find("generation"), std::string::npos) << parsed.error().reason;

  // Table order decides which missing field is named.
  parsed = parse_control_envelope(R"({"paused":true,"api_host":"h","type":"tavrel.start"})");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().fault, CommandFault::MissingField);
  EXPECT_NE(parsed.error().reason.find("request_id"), std::string::npos) << parsed.error().reason;
  parsed = parse_control_envelope(
      R"({"request_id":"1","paused":true,"api_host":"h","type":"tavrel.start"})");
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().reason.find("session_id"), std::string::npos) << parsed.error().reason;
}

// --- Text form ---

TEST(PageCommandText, EveryCommand) {
  // Each case pairs a command with its exact log text. Texts are quoted and escaped, session_id is
  // printed unquoted in lowercase canonical form, and mic_device_id appears as None or Some(...).
  // The u64 maximum is printed in full, and the token shows "[redacted]" even when it is empty.
  const struct {
    PageCommand command;
    std::string_view text;
  } cases[] = {
      {Hello{"1", 2, "9.1"}, R"(Hello { request_id: "1", protocol: 2, app_version: "9.1" })"},
      {ListDevices{"2"}, R"(ListDevices { request_id: "2" })"},
      {Start{"3", uuid(kSession), "eyJhbGciOi.eyJzdWIi.c2ln", "api.example", std::nullopt, true},
       R"(Start { request_id: "3", session_id: 0f8fad5b-d9cb-469f-a165-70867728950e, token: "[redacted]", api_host: "api.example", mic_device_id: None, paused: true })"},
      {Start{"3", uuid(kSession), "", "h", "mic \"A\"", false},
       R"(Start { request_id: "3", session_id: 0f8fad5b-d9cb-469f-a165-70867728950e, token: "[redacted]", api_host: "h", mic_device_id: Some("mic \"A\""), paused: false })"},
      {Token{"7", "c-1", "secret"},
       R"(Token { request_id: "7", capture: "c-1", token: "[redacted]" })"},
      {Pause{"5", "c", 18446744073709551615u},
       R"(Pause { request_id: "5", capture: "c", generation: 18446744073709551615 })"},
      {Resume{"6", "c", 0}, R"(Resume { request_id: "6", capture: "c", generation: 0 })"},
      {Stop{"7", "c", 3}, R"(Stop { request_id: "7", capture: "c", generation: 3 })"},
      {EmergencyStop{"8", "c"}, R"(EmergencyStop { request_id: "8", capture: "c" })"},
      {Reconcile{"9", "c", "inc"},
       R"(Reconcile { request_id: "9", capture: "c", query_incarnation: "inc" })"},
      {Diagnostics{"a\nb\t\"\\"}, R"(Diagnostics { request_id: "a\nb\t\"\\" })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_command_text(c.command), c.text);
  }
}

// The tokens include the marker itself and an empty text, so the test cannot pass merely because
// the text happens to contain "[redacted]".
TEST(PageCommandText, NeverShowsTheToken) {
  // Whatever the token reads: a bearer token, the marker itself, text that needs escapes.
  const struct {
    std::string_view json;   // as written in the payload
    std::string_view token;  // as decoded
  } tokens[] = {
      {"supersecret-bearer", "supersecret-bearer"},
      {"eyJhbGciOi.eyJzdWIi.c2ln", "eyJhbGciOi.eyJzdWIi.c2ln"},
      {"[redacted]", "[redacted]"},
      {R"(a\"b\\c\nd\u0001)", "a\"b\\c\nd\x01"},
      {"", ""},
  };
  // Each token goes through a parsed Token payload to check its decoding and its text, then into a
  // Start built directly, with no parse.
  for (const auto& t : tokens) {
    SCOPED_TRACE(t.token);
    const auto envelope =
        parse_ok(R"({"type":"tavrel.token","request_id":"r","capture":"c","token":")" +
                 std::string(t.json) + R"("})");
    ASSERT_EQ(std::get<Token>(envelope.command).token, t.token);
    EXPECT_EQ(page_command_text(envelope.command),
              R"(Token { request_id: "r", capture: "c", token: "[redacted]" })");

    const Start start{"r", uuid(kSession), std::string(t.token), "h", std::nullopt, false};
    EXPECT_EQ(page_command_text(start),
              R"(Start { request_id: "r", session_id: 0f8fad5b-d9cb-469f-a165-70867728950e, )"
              R"(token: "[redacted]", api_host: "h", mic_device_id: None, paused: false })");
  }
}

}  // namespace
}  // namespace zarn::host
