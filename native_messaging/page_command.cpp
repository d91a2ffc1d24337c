/*
 * Parses one JSON control envelope from the page into a ControlEnvelope and gives commands a debug
 * text form. parse_control_envelope walks the top-level object once: the four envelope keys are
 * converted on the spot, and every other member is kept as its raw text. After the closing brace,
 * the "type" member picks one PageCommand alternative, and that alternative's fields_of table
 * turns the kept members into its struct. The same tables drive page_command_text, which redacts
 * "token". Every failure is a Fault, turned into a CommandParseError located at the reader's
 * current position.
 */
#include "native_messaging/page_command.hpp"

#include <array>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"

namespace zarn::host {

namespace {

using core::JsonKind;
using core::JsonNumber;
using core::JsonReader;

// --- The command schema: one table per command drives parsing and the text form. ---

template <class C, class T>
struct Field {
  // JSON key of the field, also printed as its label in the text form.
  std::string_view name;
  // Pointer-to-member through which build_command writes the field and page_command_text reads it;
  // its type picks the convert and append_value overloads.
  T C::*member;
};

// Only declared, so each PageCommand alternative needs a specialization before it can be built or
// printed; tuple order is the print order and the order in which missing fields are checked.
template <class C>
constexpr auto fields_of();

template <>
constexpr auto fields_of<Hello>() {
  return std::tuple{Field<Hello, std::string>{"request_id", &Hello::request_id},
                    Field<Hello, std::uint32_t>{"protocol", &Hello::protocol},
                    Field<Hello, std::string>{"app_version", &Hello::app_version}};
}
template <>
constexpr auto fields_of<ListDevices>() {
  return std::tuple{Field<ListDevices, std::string>{"request_id", &ListDevices::request_id}};
}
template <>
constexpr auto fields_of<Start>() {
  return std::tuple{
      Field<Start, std::string>{"request_id", &Start::request_id},
      Field<Start, core::Uuid>{"session_id", &Start::session_id},
      Field<Start, std::string>{"token", &Start::token},
      Field<Start, std::string>{"api_host", &Start::api_host},
      Field<Start, std::optional<std::string>>{"mic_device_id", &Start::mic_device_id},
      Field<Start, bool>{"paused", &Start::paused}};
}
template <>
constexpr auto fields_of<Token>() {
  return std::tuple{Field<Token, std::string>{"request_id", &Token::request_id},
                    Field<Token, std::string>{"capture", &Token::capture},
                    Field<Token, std::string>{"token", &Token::token}};
}
// Shared table for Pause, Resume and Stop, which differ only in their type, so each struct needs
// members with exactly these names.
template <class C>
constexpr auto generation_fields() {
  return std::tuple{Field<C, std::string>{"request_id", &C::request_id},
                    Field<C, std::string>{"capture", &C::capture},
                    Field<C, std::uint64_t>{"generation", &C::generation}};
}
template <>
constexpr auto fields_of<Pause>() {
  return generation_fields<Pause>();
}
template <>
constexpr auto fields_of<Resume>() {
  return generation_fields<Resume>();
}
template <>
constexpr auto fields_of<Stop>() {
  return generation_fields<Stop>();
}
template <>
constexpr auto fields_of<EmergencyStop>() {
  return std::tuple{Field<EmergencyStop, std::string>{"request_id", &EmergencyStop::request_id},
                    Field<EmergencyStop, std::string>{"capture", &EmergencyStop::capture}};
}
template <>
constexpr auto fields_of<Reconcile>() {
  return std::tuple{
      Field<Reconcile, std::string>{"request_id", &Reconcile::request_id},
      Field<Reconcile, std::string>{"capture", &Reconcile::capture},
      Field<Reconcile, std::string>{"query_incarnation", &Reconcile::query_incarnation}};
}
template <>
constexpr auto fields_of<Diagnostics>() {
  return std::tuple{Field<Diagnostics, std::string>{"request_id", &Diagnostics::request_id}};
}

// Indexed by PageCommand's variant index, so entry i must name alternative i; page_command_type,
// the missing-field message and select_variant all rely on this order.
constexpr std::array<std::string_view, kPageCommandCount> kTypeTexts = {
    "tavrel.hello",     "tavrel.list_devices", "tavrel.start", "tavrel.token",
    "tavrel.pause",     "tavrel.resume",       "tavrel.stop",  "tavrel.emergency_stop",
    "tavrel.reconcile", "tavrel.diagnostics"};
// Struct names printed at the head of page_command_text, in the same variant order as kTypeTexts.
constexpr std::array<std::string_view, kPageCommandCount> kVariantNames = {
    "Hello",  "ListDevices", "Start",         "Token",     "Pause",
    "Resume", "Stop",        "EmergencyStop", "Reconcile", "Diagnostics"};

// Calls f(field) for field number `index` of the tuple.
template <class Tuple, class F>
void with_field(const Tuple& fields, std::size_t index, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((index == I ? (f(std::get<I>(fields)), 0) : 0), ...);
  }
  (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// --- Text form ---

void append_value(std::string& out, std::string_view name, const std::string& text) {
  // The bearer token never reaches the log, whatever it reads.
  out += core::log::debug_quoted(name == "token" ? core::kRedactedMarker : text);
}
// Numbers print in decimal without quotes.
void append_value(std::string& out, std::string_view, std::uint32_t value) {
  out += std::to_string(value);
}
void append_value(std::string& out, std::string_view, std::uint64_t value) {
  out += std::to_string(value);
}
void append_value(std::string& out, std::string_view, bool value) {
  out += value ? "true" : "false";
}
void append_value(std::string& out, std::string_view, const core::Uuid& value) {
  out += value.to_string();
}
// An absent optional prints as None and a present one as Some("...") with its text quoted.
void append_value(std::string& out, std::string_view, const std::optional<std::string>& text) {
  if (!text) {
    out += "None";
    return;
  }
  out += "Some(";
  out += core::log::debug_quoted(*text);
  out += ')';
}

// --- Parsing ---

struct Fault {
  // A fault with no position yet; error_at attaches the reader's line and column.
  CommandFault fault;
  std::string reason;
};

// A member offered to the command: its key, kind and the value's text as written
// (already checked by the reader).
struct KeptMember {
  // Owned copy of the decoded key, compared against schema names.
  std::string key;
  JsonKind kind;
  // Raw JSON text of the value as a view into the payload, so it is valid only while the payload
  // lives; empty for an envelope key whose value is an array or object.
  std::string_view text;
};

// The shape of a JSON number as the schema sees it. An integer beyond 64 bits counts
// as a floating-point value, and so does "-0": a signed zero is no unsigned integer.
struct NumberShape {
  // Negative exists so negative integers report OutOfRange rather than WrongKind.
  enum class Kind : std::uint8_t { NonNegative, Negative, Float } kind;
  std::uint64_t value = 0;  // NonNegative only
};

// Examples: "42" gives NonNegative 42, "-5" gives Negative, "-0" gives Float because its i64 value
// is zero, "2.5" gives Float, and "18446744073709551616" gives Float because to_u64 fails.
NumberShape number_shape(std::string_view text) {
  const JsonNumber number(text);
  if (!number.is_integer()) return {NumberShape::Kind::Float};
  if (number.is_negative()) {
    const auto value = number.to_i64();
    // A negative integer below the i64 range also fails to_i64 and falls through to Float.
    if (value && *value != 0) return {NumberShape::Kind::Negative};
    return {NumberShape::Kind::Float};
  }
  if (const auto value = number.to_u64()) return {NumberShape::Kind::NonNegative, *value};
  return {NumberShape::Kind::Float};
}

// Names what was found in wrong-kind messages, so "-0" and oversized integers read as
// floating-point numbers.
std::string_view found_name(const KeptMember& m) {
  if (m.kind == JsonKind::Number && number_shape(m.text).kind == NumberShape::Kind::Float) {
    return "floating-point number";
  }
  return core::json_kind_name(m.kind);
}

[[nodiscard]] Fault wrong_kind(std::string_view key, std::string_view found,
                               std::string_view expected) {
  return {CommandFault::WrongKind,
          fmt::format("\"{}\": expected {}, found {}", key, expected, found)};
}

// Rereads the quoted JSON text to unescape it; a read failure yields an empty string.
std::string decode_string(std::string_view text) {
  JsonReader reader(text);
  auto value = reader.read_string();
  return value ? std::move(*value) : std::string();  // the text was checked when read
}

// Floats are WrongKind, while negatives and values above max are OutOfRange. For a 32-bit field,
// 4294967296 and -1 are both OutOfRange and 2.5 is WrongKind.
[[nodiscard]] std::optional<Fault> unsigned_value(const KeptMember& m, std::uint64_t max,
                                                  std::string_view expected, std::uint64_t& out) {
  if (m.kind != JsonKind::Number) return wrong_kind(m.key, found_name(m), expected);
  const NumberShape shape = number_shape(m.text);
  switch (shape.kind) {
    case NumberShape::Kind::Float:
      return wrong_kind(m.key, found_name(m), expected);
    case NumberShape::Kind::Negative:
      return Fault{CommandFault::OutOfRange,
                   fmt::format("\"{}\": {} is not {}", m.key, m.text, expected)};
    case NumberShape::Kind::NonNegative:
      break;
  }
  if (shape.value > max) {
    return Fault{CommandFault::OutOfRange,
                 fmt::format("\"{}\": {} is not {}", m.key, m.text, expected)};
  }
  out = shape.value;
  return std::nullopt;
}

[[nodiscard]] std::optional<Fault> convert(const KeptMember& m, std::string& out) {
  if (m.kind != JsonKind::String) return wrong_kind(m.key, found_name(m), "a string");
  out = decode_string(m.text);
  return std::nullopt;
}
[[nodiscard]] std::optional<Fault> convert(const KeptMember& m, std::uint32_t& out) {
  std::uint64_t value = 0;
  if (auto fault = unsigned_value(m, std::numeric_limits<std::uint32_t>::max(),
                                  "an unsigned 32-bit integer", value)) {
    return fault;
  }
  out = static_cast<std::uint32_t>(value);
  return std::nullopt;
}
[[nodiscard]] std::optional<Fault> convert(const KeptMember& m, std::uint64_t& out) {
  return unsigned_value(m, std::numeric_limits<std::uint64_t>::max(), "an unsigned 64-bit integer",
                        out);
}
[[nodiscard]] std::optional<Fault> convert(const KeptMember& m, bool& out) {
  if (m.kind != JsonKind::Bool) return wrong_kind(m.key, found_name(m), "a boolean");
  // The reader has already checked the text, so a Bool member reads exactly "true" or "false".
  out = m.text == "true";
  return std::nullopt;
}
[[nodiscard]] std::optional<Fault> convert(const KeptMember& m, core::Uuid& out) {
  if (m.kind != JsonKind::String) return wrong_kind(m.key, found_name(m), "a UUID string");
  // Parses the unescaped string; failure becomes NotAUuid carrying the parser's full message.
  auto uuid = core::Uuid::parse(decode_string(m.text));
  if (!uuid) {
    return Fault{CommandFault::NotAUuid, fmt::format("\"{}\": {}", m.key, uuid.error().full())};
  }
  out = *uuid;
  return std::nullopt;
}
[[nodiscard]] std::optional<Fault> convert(const KeptMember& m, std::optional<std::string>& out) {
  // An explicit null clears the value, the same result as leaving the key out.
  if (m.kind == JsonKind::Null) {
    out.reset();
    return std::nullopt;
  }
  if (m.kind != JsonKind::String) return wrong_kind(m.key, found_name(m), "a string or null");
  out = decode_string(m.text);
  return std::nullopt;
}

// Every field type is required except optional<string>, so mic_device_id may be absent while the
// bool paused must be given.
template <class T>
constexpr bool kRequired = true;
template <>
constexpr bool kRequired<std::optional<std::string>> = false;

// Steps after the tag: the selected command's fields from the kept members.
template <class C>
[[nodiscard]] std::expected<PageCommand, Fault> build_command(
    const std::vector<KeptMember>& members) {
  // build_command runs once per parse for the selected alternative, with members in document
  // order; the first fault it meets ends the build.
  static constexpr auto kFields = fields_of<C>();
  constexpr std::size_t kCount = std::tuple_size_v<decltype(kFields)>;
  const auto names = std::apply(
      [](const auto&... f) { return std::array<std::string_view, kCount>{f.name...}; }, kFields);

  C command{};
  std::array<bool, kCount> given{};
  for (const KeptMember& member : members) {
    // The tag was already consumed by build_from_members.
    if (member.key == "type") continue;
    std::size_t index = 0;
    while (index < kCount && names[index] != member.key) ++index;
    // Keys that are neither envelope keys nor fields of this command are accepted and dropped.
    if (index == kCount) continue;  // not a field of this command: ignored
    // Duplicates are found only among this command's fields; a repeated unknown key passes.
    if (given[index]) {
      return std::unexpected(
          Fault{CommandFault::Duplicate, fmt::format("duplicate key \"{}\"", member.key)});
    }
    given[index] = true;
    std::optional<Fault> fault;
    with_field(kFields, index,
               [&](const auto& field) { fault = convert(member, command.*(field.member)); });
    if (fault) return std::unexpected(std::move(*fault));
  }

  std::optional<std::string_view> missing;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              using T = std::remove_cvref_t<decltype(command.*(field.member))>;
              // Only the first required field missing in table order is reported; index advances
              // for every field so it stays aligned with given.
              if (!missing && kRequired<T> && !given[index]) missing = field.name;
              ++index;
            }(),
            ...);
      },
      kFields);
  if (missing) {
    return std::unexpected(Fault{
        CommandFault::MissingField,
        fmt::format("missing field \"{}\" of {}", *missing, kTypeTexts[PageCommand(C{}).index()])});
  }
  return PageCommand(std::move(command));
}

using Builder = std::expected<PageCommand, Fault> (*)(const std::vector<KeptMember>&);

// One builder per variant index, so the index chosen by select_variant calls build_command for the
// matching alternative.
constexpr auto kBuilders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<Builder, kPageCommandCount>{
      &build_command<std::variant_alternative_t<I, PageCommand>>...};
}
(std::make_index_sequence<kPageCommandCount>{});

// Comma-separated list of every type text, used in the unknown-command message.
std::string accepted_types() {
  std::string list;
  for (std::string_view text : kTypeTexts) {
    if (!list.empty()) list += ", ";
    list += text;
  }
  return list;
}

// The variant a "type" value selects.
[[nodiscard]] std::expected<std::size_t, Fault> select_variant(const KeptMember& tag) {
  // A string tag must equal a type text exactly after unescaping; there is no case folding or
  // prefix match.
  if (tag.kind == JsonKind::String) {
    const std::string text = decode_string(tag.text);
    for (std::size_t i = 0; i < kTypeTexts.size(); ++i) {
      if (kTypeTexts[i] == text) return i;
    }
    return std::unexpected(Fault{CommandFault::UnknownCommand,
                                 fmt::format("unknown command {}; expected one of {}",
                                             core::log::debug_quoted(text), accepted_types())});
  }
  // Any number written with a leading minus, "-0" included, skips the index path and becomes
  // WrongKind.
  if (tag.kind == JsonKind::Number && !tag.text.starts_with('-')) {
    const NumberShape shape = number_shape(tag.text);
    if (shape.kind == NumberShape::Kind::NonNegative) {
      // For example, 2 selects the third alternative (Start, "tavrel.start"), and
      // kPageCommandCount or more is IndexOutOfRange.
      if (shape.value < kPageCommandCount) return static_cast<std::size_t>(shape.value);
      return std::unexpected(Fault{CommandFault::IndexOutOfRange,
                                   fmt::format("command index {} is not between 0 and {}",
                                               shape.value, kPageCommandCount - 1)});
    }
  }
  // Floats, negatives, booleans, null, arrays and objects all end here.
  return std::unexpected(wrong_kind("type", found_name(tag), "a command text or index"));
}

// Finds the tag, then hands every member to the selected builder.
[[nodiscard]] std::expected<PageCommand, Fault> build_from_members(
    const std::vector<KeptMember>& members) {
  std::optional<std::size_t> selected;
  for (const KeptMember& member : members) {
    if (member.key != "type") continue;
    // The first type is checked before a second one is seen, so an invalid first tag is reported
    // instead of the duplicate.
    if (selected) {
      return std::unexpected(Fault{CommandFault::Duplicate, "duplicate key \"type\""});
    }
    auto variant = select_variant(member);
    if (!variant) return std::unexpected(std::move(variant.error()));
    selected = *variant;
  }
  if (!selected) return std::unexpected(Fault{CommandFault::MissingType, "missing key \"type\""});
  return kBuilders[*selected](members);
}

// EndOfInput before any value means the payload was empty or only whitespace, which is Empty;
// later it is a truncation, which is Syntax.
[[nodiscard]] CommandParseError from_json_error(const core::JsonError& error, bool at_start) {
  CommandFault fault = CommandFault::Syntax;
  switch (error.fault) {
    case core::JsonFault::EndOfInput:
      fault = at_start ? CommandFault::Empty : CommandFault::Syntax;
      break;
    case core::JsonFault::Nesting:
      fault = CommandFault::Nesting;
      break;
    case core::JsonFault::Trailing:
      fault = CommandFault::TrailingCharacters;
      break;
    case core::JsonFault::Syntax:
    case core::JsonFault::Rejected:
      fault = CommandFault::Syntax;
      break;
  }
  return CommandParseError{error.reason, error.line, error.column, fault};
}

// The position is wherever the reader stopped, so the order of reads decides where the fault
// points.
[[nodiscard]] CommandParseError error_at(const JsonReader& reader, Fault fault) {
  const core::JsonError located = reader.error_here(std::move(fault.reason));
  return CommandParseError{located.reason, located.line, located.column, fault.fault};
}

// Enumerators follow kEnvelopeKeys order, since a slot index is cast straight to EnvelopeKey.
enum class EnvelopeKey : std::uint8_t { Incarnation, OwnershipFence, FloorRevision, StatusSeq };
constexpr std::array<std::string_view, 4> kEnvelopeKeys = {"incarnation", "ownership_fence",
                                                           "floor_revision", "status_seq"};

}  // namespace

std::string_view page_command_type(const PageCommand& command) {
  return kTypeTexts[command.index()];
}

// Every alternative has a request_id member; the returned reference lives only as long as command.
const std::string& page_command_request_id(const PageCommand& command) {
  return std::visit([](const auto& c) -> const std::string& { return c.request_id; }, command);
}

// For example, a Start prints as Start { request_id: "...", session_id: ..., token: <redacted
// marker>, ... }, with fields in table order.
std::string page_command_text(const PageCommand& command) {
  std::string out(kVariantNames[command.index()]);
  out += " { ";
  std::visit(
      [&out](const auto& c) {
        using C = std::remove_cvref_t<decltype(c)>;
        bool first = true;
        std::apply(
            [&](const auto&... field) {
              (
                  [&] {
                    if (!first) out += ", ";
                    first = false;
                    out += field.name;
                    out += ": ";
                    append_value(out, field.name, c.*(field.member));
                  }(),
                  ...);
            },
            fields_of<C>());
      },
      command);
  out += " }";
  return out;
}

CommandParseResult parse_control_envelope(std::string_view payload) {
  JsonReader reader(payload);

  // A failure here with at_start true is how an empty payload becomes Empty.
  const auto top = reader.peek();
  if (!top) return std::unexpected(from_json_error(top.error(), true));
  if (*top != JsonKind::Object) {
    // Scalars are consumed before the fault; a container's opening bracket is not.
    if (*top != JsonKind::Array) {
      // Consuming the scalar makes the NotAnObject position fall after it; a bad scalar reports
      // its own syntax fault instead.
      if (auto skipped = reader.skip_value(); !skipped) {
        return std::unexpected(from_json_error(skipped.error(), false));
      }
    }
    return std::unexpected(error_at(
        reader, Fault{CommandFault::NotAnObject,
                      fmt::format("expected an object, found {}", core::json_kind_name(*top))}));
  }
  if (auto begun = reader.begin_object(); !begun) {
    return std::unexpected(from_json_error(begun.error(), false));
  }

  ControlEnvelope envelope;
  // Tracks which envelope keys have appeared, so repeats are rejected even after a null.
  std::array<bool, kEnvelopeKeys.size()> met{};
  std::vector<KeptMember> kept;

  while (true) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(from_json_error(key.error(), false));
    // An empty key optional means the object closed.
    if (!*key) break;  // the closing brace

    std::size_t slot = 0;
    while (slot < kEnvelopeKeys.size() && kEnvelopeKeys[slot] != **key) ++slot;

    if (slot < kEnvelopeKeys.size()) {
      // Reported before the value is read, so the position sits before the ':' rather than after
      // the value.
      if (met[slot]) {
        // Placed just after the key and the whitespace behind it, before the ':'.
        return std::unexpected(error_at(
            reader, Fault{CommandFault::Duplicate, fmt::format("duplicate key \"{}\"", **key)}));
      }
      met[slot] = true;
    }

    auto kind = reader.peek();
    if (!kind) return std::unexpected(from_json_error(kind.error(), false));

    // Command members are kept unconverted until the type is known, whatever order "type" appears
    // in.
    if (slot == kEnvelopeKeys.size()) {
      auto text = reader.skip_value();
      if (!text) return std::unexpected(from_json_error(text.error(), false));
      kept.push_back(KeptMember{std::move(**key), *kind, *text});
      continue;
    }

    // Scalars are consumed before a wrong kind is reported; containers are not.
    std::string_view text;
    // A container's opening bracket stays unread, so the WrongKind fault raised by convert points
    // at it; text stays empty.
    if (*kind != JsonKind::Array && *kind != JsonKind::Object) {
      auto read = reader.skip_value();
      if (!read) return std::unexpected(from_json_error(read.error(), false));
      text = *read;
    }
    const KeptMember member{std::move(**key), *kind, text};
    const auto which = static_cast<EnvelopeKey>(slot);
    // The key still counts as met, so a second occurrence is a Duplicate.
    if (*kind == JsonKind::Null) continue;  // null leaves the value absent

    // incarnation and ownership_fence must be strings; floor_revision and status_seq must be
    // unsigned 64-bit integers.
    if (which == EnvelopeKey::Incarnation || which == EnvelopeKey::OwnershipFence) {
      std::string value;
      if (auto fault = convert(member, value)) {
        return std::unexpected(error_at(reader, std::move(*fault)));
      }
      (which == EnvelopeKey::Incarnation ? envelope.incarnation : envelope.ownership_fence) =
          std::move(value);
    } else {
      std::uint64_t value = 0;
      if (auto fault = convert(member, value)) {
        return std::unexpected(error_at(reader, std::move(*fault)));
      }
      (which == EnvelopeKey::FloorRevision ? envelope.floor_revision : envelope.status_seq) = value;
    }
  }

  // The command is judged with the closing brace consumed, before anything after it.
  auto command = build_from_members(kept);
  if (!command) return std::unexpected(error_at(reader, std::move(command.error())));
  envelope.command = std::move(*command);

  // Anything other than whitespace after the object is TrailingCharacters.
  if (auto end = reader.expect_end(); !end) {
    return std::unexpected(from_json_error(end.error(), false));
  }
  return envelope;
}

}  // namespace zarn::host
