// libFuzzer target for the strict JSON reader, checked against the JSON writer.
//
// Every input is read whole. A text that reads writes back through JsonWriter (numbers
// by value: integers as integers, the rest as float64) and the written text must read
// back to an equal value. A text that does not read must place its fault inside the
// input. skip_value must agree with the full reader on every input.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json_reader.hpp"
#include "core/json_value.hpp"
#include "core/json_writer.hpp"
#include "core/testing/fuzz_check.hpp"

namespace zarn::core {
namespace {

using core::testing::fuzz_check;
using core::testing::fuzz_fail;

void write_value(JsonWriter& writer, const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::Null:
      writer.null();
      return;
    case JsonKind::Bool:
      writer.boolean(*value.as_bool());
      return;
    case JsonKind::Number: {
      const JsonNumber number = *value.as_number();
      if (const auto i64 = number.to_i64()) {
        writer.integer(*i64);
      } else if (const auto u64 = number.to_u64()) {
        writer.unsigned_integer(*u64);
      } else if (const auto f64 = number.to_f64()) {
        writer.float64(*f64);
      } else {
        writer.raw(number.text());  // beyond the double range: kept as written
      }
      return;
    }
    case JsonKind::String:
      writer.string(*value.as_string());
      return;
    case JsonKind::Array:
      writer.begin_array();
      for (const JsonValue& item : *value.as_array()) write_value(writer, item);
      writer.end_array();
      return;
    case JsonKind::Object:
      writer.begin_object();
      for (const JsonMember& member : *value.as_object()) {
        writer.key(member.key);
        write_value(writer, member.value);
      }
      writer.end_object();
      return;
  }
}

bool same_double(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Numbers are equal when they have the same integer reading and the same double.
bool same_number(const JsonNumber& a, const JsonNumber& b) {
  if (a.to_i64() != b.to_i64() || a.to_u64() != b.to_u64()) return false;
  const auto fa = a.to_f64();
  const auto fb = b.to_f64();
  if (fa && fb) {
    // "-0" is written as the integer 0; only a non-integer keeps its sign.
    if (a.is_integer() && *fa == 0) return *fb == 0;
    return same_double(*fa, *fb);
  }
  return !fa && !fb && a.text() == b.text();
}

bool same_value(const JsonValue& a, const JsonValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case JsonKind::Null:
      return true;
    case JsonKind::Bool:
      return a.as_bool() == b.as_bool();
    case JsonKind::Number:
      return same_number(*a.as_number(), *b.as_number());
    case JsonKind::String:
      return *a.as_string() == *b.as_string();
    case JsonKind::Array: {
      const auto& x = *a.as_array();
      const auto& y = *b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_value(x[i], y[i])) return false;
      }
      return true;
    }
    case JsonKind::Object: {
      const auto& x = *a.as_object();
      const auto& y = *b.as_object();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].key != y[i].key || !same_value(x[i].value, y[i].value)) return false;
      }
      return true;
    }
  }
  return false;
}

// The fault lies inside the input: its position is at most the input's length and its
// line and column name that position.
void check_fault_position(std::string_view text, const JsonError& error) {
  fuzz_check(error.position <= text.size(), "fault position beyond the input");
  fuzz_check(!error.reason.empty(), "fault without a reason");
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < error.position; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  fuzz_check(error.line == line, "fault line does not match its position");
  fuzz_check(error.column == error.position - line_start,
             "fault column does not match its position");
}

std::string_view trim_json_space(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace
}  // namespace zarn::core

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto value = parse_json(text);

  JsonReader skipper(text);
  auto skipped = skipper.skip_value();
  JsonResult<void> end;
  if (skipped) end = skipper.expect_end();
  fuzz_check(value.has_value() == (skipped && end), "skip_value and the full reader disagree");

  if (!value) {
    check_fault_position(text, value.error());
    const JsonError& skip_error = skipped ? end.error() : skipped.error();
    fuzz_check(skip_error.position == value.error().position,
               "skip_value and the full reader place the fault apart");
    return 0;
  }
  fuzz_check(*skipped == trim_json_space(text), "skip_value returned other text than the value");

  std::string written;
  JsonWriter writer(written);
  write_value(writer, *value);
  const auto again = parse_json(written);
  if (!again) fuzz_fail("the writer's text does not read");
  fuzz_check(same_value(*value, *again), "value changed through the writer");
  return 0;
}
