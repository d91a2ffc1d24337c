/*
 * Tests the strict JSON reader through parse_json and through a JsonReader driven call by call.
 * Faulty texts are checked for the fault kind and for where it is reported. The position is the
 * byte offset just after the byte that decided the fault, or the text's length when input runs
 * out. The line counts the newlines before that offset, starting from 1, and the column counts the
 * bytes since the last newline. Other tests walk objects and arrays member by member, check the
 * positions a caller sees between calls, and check the exact integer and float readings of
 * JsonNumber.
 */
#include "core/json_reader.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "core/json_value.hpp"

namespace zarn::core {
namespace {

// One faulty text, with the fault kind and the position, line and column the reader must report
// for it.
struct FaultCase {
  std::string name;
  std::string text;
  JsonFault fault;
  std::size_t position;
  std::size_t line;
  std::size_t column;
};

// Opening brackets then closing brackets only, e.g. 3 gives "[[[]]]", so the text is `levels`
// deep.
std::string nested_arrays(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// Objects nested `levels` deep: {"a":{"a":...{}...}}
std::string nested_objects(int levels) {
  std::string text;
  // Expects levels of at least 1. Each outer level adds the five bytes {"a": before the innermost
  // {}, so level k opens at offset 5*(k-1). With levels 1 the loop adds nothing and the text is
  // just {}.
  for (int i = 1; i < levels; ++i) text += "{\"a\":";
  text += "{}";
  text += std::string(levels - 1, '}');
  return text;
}

TEST(JsonReaderTest, FaultPositions) {
  const FaultCase cases[] = {
      // The end of the input where a value is needed, and text after the value.
      {"empty", "", JsonFault::EndOfInput, 0, 1, 0},
      {"only whitespace", " \n ", JsonFault::EndOfInput, 3, 2, 1},
      {"byte-order mark", "\xEF\xBB\xBF{}", JsonFault::Syntax, 1, 1, 1},
      {"trailing text", "{} x", JsonFault::Trailing, 4, 1, 4},
      {"second object", "{}{}", JsonFault::Trailing, 3, 1, 3},
      {"trailing on a later line", "{}\n\n  }", JsonFault::Trailing, 7, 3, 3},
      {"cut short after colon", "{\"a\":", JsonFault::EndOfInput, 5, 1, 5},
      {"cut short after value", "{\"a\":1", JsonFault::EndOfInput, 6, 1, 6},
      {"unterminated string", "\"abc", JsonFault::EndOfInput, 4, 1, 4},
      // Grammar.
      {"trailing comma in object", "{\"a\":1,}", JsonFault::Syntax, 8, 1, 8},
      {"trailing comma in array", "[1,]", JsonFault::Syntax, 4, 1, 4},
      {"missing colon", "{\"a\" 1}", JsonFault::Syntax, 6, 1, 6},
      {"missing comma", "[1 2]", JsonFault::Syntax, 4, 1, 4},
      {"key not a string", "{a:1}", JsonFault::Syntax, 2, 1, 2},
      {"comment", "{}//", JsonFault::Trailing, 3, 1, 3},
      {"value on line two", "{\n  \"a\": x\n}", JsonFault::Syntax, 10, 2, 8},
      {"single quotes", "['a']", JsonFault::Syntax, 2, 1, 2},
      {"form feed is not whitespace", "\f{}", JsonFault::Syntax, 1, 1, 1},
      // Literals.
      {"cut literal", "tru", JsonFault::EndOfInput, 3, 1, 3},
      {"bad literal", "trux", JsonFault::Syntax, 4, 1, 4},
      {"capitalised literal", "True", JsonFault::Syntax, 1, 1, 1},
      // Numbers.
      {"leading zero", "01", JsonFault::Syntax, 2, 1, 2},
      {"leading zero in array", "[-01]", JsonFault::Syntax, 4, 1, 4},
      {"lone minus", "-", JsonFault::EndOfInput, 1, 1, 1},
      {"minus then letter", "-a", JsonFault::Syntax, 2, 1, 2},
      {"plus sign", "+1", JsonFault::Syntax, 1, 1, 1},
      {"leading point", ".5", JsonFault::Syntax, 1, 1, 1},
      {"point at end", "1.", JsonFault::EndOfInput, 2, 1, 2},
      {"point then exponent", "1.e5", JsonFault::Syntax, 3, 1, 3},
      {"exponent at end", "1e", JsonFault::EndOfInput, 2, 1, 2},
      {"exponent sign at end", "1e+", JsonFault::EndOfInput, 3, 1, 3},
      {"exponent without digits", "[1e+]", JsonFault::Syntax, 5, 1, 5},
      {"number then letter at top", "1x", JsonFault::Trailing, 2, 1, 2},
      {"number then letter in array", "[1x]", JsonFault::Syntax, 3, 1, 3},
      // Strings: escapes.
      {"unknown escape", "\"\\x\"", JsonFault::Syntax, 3, 1, 3},
      {"escaped apostrophe", "\"\\'\"", JsonFault::Syntax, 3, 1, 3},
      {"bad hex digit", "\"\\u12G4\"", JsonFault::Syntax, 6, 1, 6},
      {"short hex escape", "\"\\u12\"", JsonFault::Syntax, 6, 1, 6},
      {"lone low surrogate", "\"\\uDC00\"", JsonFault::Syntax, 7, 1, 7},
      {"high surrogate then quote", "\"\\uD800\"", JsonFault::Syntax, 8, 1, 8},
      {"high surrogate then other escape", "\"\\uD800\\n\"", JsonFault::Syntax, 9, 1, 9},
      {"high surrogate then non-surrogate", "\"\\uD800\\u0041\"", JsonFault::Syntax, 13, 1, 13},
      {"two high surrogates", "\"\\uD800\\uD800\"", JsonFault::Syntax, 13, 1, 13},
      {"escape cut short", "\"\\", JsonFault::EndOfInput, 2, 1, 2},
      // Strings: raw bytes.
      {"control character", "\"a\x01\"", JsonFault::Syntax, 3, 1, 3},
      {"raw tab", "\"\t\"", JsonFault::Syntax, 2, 1, 2},
      {"raw line feed", "[\"a\nb\"]", JsonFault::Syntax, 4, 2, 0},
      {"invalid lead byte", "\"\xFF\"", JsonFault::Syntax, 2, 1, 2},
      {"overlong lead byte", "\"\xC0\x80\"", JsonFault::Syntax, 2, 1, 2},
      {"sequence cut by quote", "\"\xE2\x82\"", JsonFault::Syntax, 4, 1, 4},
      {"encoded surrogate", "\"\xED\xA0\x80\"", JsonFault::Syntax, 3, 1, 3},
      {"sequence cut by end", "\"\xE2\x82", JsonFault::EndOfInput, 3, 1, 3},
      {"invalid byte in key", "{\"\x80\":1}", JsonFault::Syntax, 3, 1, 3},
      // Nesting: 127 levels are read, the 128th opening bracket is the fault.
      {"arrays 128 deep", nested_arrays(128), JsonFault::Nesting, 128, 1, 128},
      {"objects 128 deep", nested_objects(128), JsonFault::Nesting, 5 * 127 + 1, 1, 5 * 127 + 1},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parse_json(c.text);
    ASSERT_FALSE(result.has_value());
    const JsonError& error = result.error();
    // The reason is printed on failure so a wrong position shows what the reader thought went
    // wrong; every fault must also carry a non-empty reason.
    EXPECT_EQ(error.fault, c.fault) << error.reason;
    EXPECT_EQ(error.position, c.position) << error.reason;
    EXPECT_EQ(error.line, c.line);
    EXPECT_EQ(error.column, c.column);
    EXPECT_FALSE(error.reason.empty());
  }
}

// The nesting limit counts from the top of the document, not from where skip_value starts: the
// object is level 1 and the skipped brackets add levels 2 to `levels`.
TEST(JsonReaderTest, SkipValueCountsNestingFromTheTop) {
  for (const int levels : {127, 128}) {
    SCOPED_TRACE(levels);
    // The top-level object is level 1; the ignored value adds the rest.
    const std::string text = "{\"ignored\":" + nested_arrays(levels - 1) + "}";
    JsonReader reader(text);
    ASSERT_TRUE(reader.begin_object());
    ASSERT_TRUE(reader.next_key());
    const auto skipped = reader.skip_value();
    if (levels == 127) {
      ASSERT_TRUE(skipped) << skipped.error().reason;
      // skip_value gives back the exact text of the value it passed over.
      EXPECT_EQ(*skipped, nested_arrays(126));
      // After the skipped value the object has no more members, so next_key reports the end with
      // an empty optional rather than a fault.
      EXPECT_EQ(reader.next_key().value(), std::nullopt);
      EXPECT_TRUE(reader.expect_end());
    } else {
      ASSERT_FALSE(skipped);
      EXPECT_EQ(skipped.error().fault, JsonFault::Nesting);
      // The prefix {"ignored": is 11 bytes, so with 128 levels the last bracket sits at offset 11
      // + 126 and the fault is reported one past it, at 138.
      EXPECT_EQ(skipped.error().position, 11 + 127u);
    }
  }
}

// Texts the reader must accept whole, including its limits: 127 nested arrays as the deepest
// accepted, a number past 64 bits, duplicate keys, and an escaped NUL and surrogate pair.
TEST(JsonReaderTest, AcceptsValidTexts) {
  const std::string texts[] = {
      "{}",
      " \t\r\n{ } \r\n",
      "[]",
      "\"\"",
      "0",
      "-0.0e-0",
      "[1,-2.5,3E+2,4e-1,true,false,null,\"x\",{},[]]",
      "{\"a\":{\"b\":[{\"c\":null}]},\"a\":1}",  // duplicates are the consumer's business
      "\"\\u0000\\ud83d\\ude00\\/\"",
      "\"\x7F\xF4\x8F\xBF\xBF\"",
      "18446744073709551616",  // bigger than 64 bits is still a number
      nested_arrays(127),
  };
  for (const std::string& text : texts) {
    const auto value = parse_json(text);
    // The message after << is evaluated only when the expectation fails, so error() is called only
    // on a failed parse.
    EXPECT_TRUE(value.has_value()) << text << ": " << value.error().reason;
  }
}

TEST(JsonReaderTest, DecodesStringsAndKeys) {
  JsonReader reader(
      R"({"k\u00e9y\n":"a\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\ud83d\ude00", "raw":"é😀"})");
  ASSERT_TRUE(reader.begin_object());
  EXPECT_EQ(reader.next_key().value(), std::optional<std::string>("k\xC3\xA9y\n"));
  EXPECT_EQ(reader.read_string().value(), "a\"\\/\b\f\n\r\tA\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(reader.next_key().value(), std::optional<std::string>("raw"));
  EXPECT_EQ(reader.read_string().value(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(reader.next_key().value(), std::nullopt);
  EXPECT_TRUE(reader.expect_end());
  // An escaped NUL is a character like any other.
  JsonReader nul(R"("a\u0000b")");
  // The length constructor is needed because a literal with an embedded NUL would otherwise end at
  // it.
  EXPECT_EQ(nul.read_string().value(), std::string("a\0b", 3));
}

// What a consumer needs to place its own faults: the position just after the last
// byte consumed at each step.
TEST(JsonReaderTest, PositionsForCallerFaults) {
  // A key and the whitespace after it are consumed; the ':' is not.
  JsonReader key_reader("{\"a\"  : 1}");
  ASSERT_TRUE(key_reader.begin_object());
  ASSERT_TRUE(key_reader.next_key());
  // The key's closing quote is at offset 3 and two spaces follow, so the position is 6, just
  // before the ':'.
  EXPECT_EQ(key_reader.position(), 6u);

  // peek consumes the ':' and whitespace, not an opening bracket.
  JsonReader array_reader("{\"a\": [1]}");
  ASSERT_TRUE(array_reader.begin_object());
  ASSERT_TRUE(array_reader.next_key());
  EXPECT_EQ(array_reader.peek().value(), JsonKind::Array);
  // peek reports the kind from the '[' at offset 6 without consuming it, so the caller can still
  // choose begin_array.
  EXPECT_EQ(array_reader.position(), 6u);
  // Asking for another kind consumes nothing and reports the position there.
  const auto wrong = array_reader.read_string();
  ASSERT_FALSE(wrong);
  // Asking for the wrong kind is Rejected rather than Syntax, because the text itself is well
  // formed.
  EXPECT_EQ(wrong.error().fault, JsonFault::Rejected);
  EXPECT_EQ(wrong.error().position, 6u);
  EXPECT_EQ(array_reader.position(), 6u);

  // A scalar is consumed by reading it.
  JsonReader scalar_reader("{\"a\": true }");
  ASSERT_TRUE(scalar_reader.begin_object());
  ASSERT_TRUE(scalar_reader.next_key());
  EXPECT_EQ(scalar_reader.read_bool().value(), true);
  // The literal true ends at offset 9, so the position is 10; the space after it is left for the
  // next call.
  EXPECT_EQ(scalar_reader.position(), 10u);

  // The end of an object: just after its closing brace, on the brace's line.
  const std::string multi = "{\n\"type\": \"x\"\n}\n";
  JsonReader end_reader(multi);
  ASSERT_TRUE(end_reader.begin_object());
  ASSERT_TRUE(end_reader.next_key());
  ASSERT_TRUE(end_reader.skip_value());
  EXPECT_EQ(end_reader.next_key().value(), std::nullopt);
  // error_here builds a fault at the current position with the caller's reason, e.g. for a field
  // the object lacked.
  const JsonError error = end_reader.error_here("missing field");
  EXPECT_EQ(error.position, 15u);
  EXPECT_EQ(error.line, 3u);
  EXPECT_EQ(error.column, 1u);
  EXPECT_TRUE(end_reader.expect_end());
}

// Members come back in text order, duplicates included; each value can be read by its kind, peeked
// and then read, or skipped as raw text.
TEST(JsonReaderTest, WalksMembersInOrderAndSkipsValues) {
  const std::string text = R"({"x":[1,{"y":null}],"n":-12.5e1,"b":false,"x":"again","z":null})";
  JsonReader reader(text);
  ASSERT_TRUE(reader.begin_object());
  // depth counts open containers: 1 inside the object, and back to 0 once next_key has consumed
  // the closing brace.
  EXPECT_EQ(reader.depth(), 1u);

  EXPECT_EQ(reader.next_key().value(), std::optional<std::string>("x"));
  EXPECT_EQ(reader.skip_value().value(), R"([1,{"y":null}])");

  EXPECT_EQ(reader.next_key().value(), std::optional<std::string>("n"));
  const auto number = reader.read_number();
  ASSERT_TRUE(number);
  // The number keeps its text as written; to_f64 converts it, so -12.5 times 10 gives -125.
  EXPECT_EQ(number->text(), "-12.5e1");
  EXPECT_EQ(number->to_f64(), -125.0);

  EXPECT_EQ(reader.next_key().value(), std::optional<std::string>("b"));
  EXPECT_EQ(reader.read_bool().value(), false);
  EXPECT_EQ(reader.next_key().value(), std::optional<std::string>("x"));
  EXPECT_EQ(reader.read_string().value(), "again");
  EXPECT_EQ(reader.next_key().value(), std::optional<std::string>("z"));
  EXPECT_EQ(reader.peek().value(), JsonKind::Null);
  EXPECT_TRUE(reader.read_null());
  EXPECT_EQ(reader.next_key().value(), std::nullopt);
  EXPECT_EQ(reader.depth(), 0u);
  EXPECT_TRUE(reader.expect_end());

  JsonReader array(" [ 1 , \"two\" ] ");
  ASSERT_TRUE(array.begin_array());
  ASSERT_TRUE(array.next_element().value());
  EXPECT_EQ(array.read_number()->to_u64(), 1u);
  ASSERT_TRUE(array.next_element().value());
  EXPECT_EQ(array.read_string().value(), "two");
  // next_element reports false after consuming the ']', leaving only whitespace for expect_end.
  EXPECT_FALSE(array.next_element().value());
  EXPECT_TRUE(array.expect_end());
}

TEST(JsonReaderTest, RefusesOutOfOrderCalls) {
  JsonReader reader("{\"a\":1,\"b\":2}");
  ASSERT_TRUE(reader.begin_object());
  ASSERT_TRUE(reader.next_key());
  EXPECT_FALSE(reader.next_key());      // the value of "a" was not read
  EXPECT_FALSE(reader.next_element());  // not in an array
  // The refused calls consumed nothing: the value of "a" can still be read afterwards.
  EXPECT_EQ(reader.read_number()->to_u64(), 1u);
  EXPECT_FALSE(reader.read_number());  // no value is due before the next key
  EXPECT_FALSE(reader.expect_end());   // the object is still open
}

// Each text is read as a lone number and its readings are compared. to_u64 and to_i64 give a value
// only when the text is an integer that fits. to_f64 gives none when the magnitude overflows a
// double, but rounds to zero when it underflows.
TEST(JsonNumberTest, ExactIntegerAndFloatReadings) {
  struct Case {
    std::string text;
    bool integer;
    std::optional<std::uint64_t> u64;
    std::optional<std::int64_t> i64;
    std::optional<double> f64;
  };
  // "-0" is the integer 0 for both integer readings but is still negative; "2.0" and "2e0" are
  // whole but are not integers.
  const Case cases[] = {
      {"0", true, 0, 0, 0.0},
      {"-0", true, 0, 0, -0.0},
      {"42", true, 42, 42, 42.0},
      {"-1", true, std::nullopt, -1, -1.0},
      {"4294967296", true, 4294967296u, 4294967296, 4294967296.0},
      {"9223372036854775807", true, 9223372036854775807u, INT64_MAX, 9223372036854775807.0},
      {"9223372036854775808", true, 9223372036854775808u, std::nullopt, 9223372036854775808.0},
      {"-9223372036854775808", true, std::nullopt, INT64_MIN, -9223372036854775808.0},
      {"-9223372036854775809", true, std::nullopt, std::nullopt, -9223372036854775809.0},
      {"18446744073709551615", true, UINT64_MAX, std::nullopt, 18446744073709551615.0},
      {"18446744073709551616", true, std::nullopt, std::nullopt, 18446744073709551616.0},
      {"2.0", false, std::nullopt, std::nullopt, 2.0},
      {"2e0", false, std::nullopt, std::nullopt, 2.0},
      {"1E+2", false, std::nullopt, std::nullopt, 100.0},
      {"0.1", false, std::nullopt, std::nullopt, 0.1},
      {"1e400", false, std::nullopt, std::nullopt, std::nullopt},
      {"-1e400", false, std::nullopt, std::nullopt, std::nullopt},
      {"1e-400", false, std::nullopt, std::nullopt, 0.0},
      {"-0.0000e-99999999999999999999", false, std::nullopt, std::nullopt, -0.0},
      {"5e-324", false, std::nullopt, std::nullopt, 5e-324},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JsonReader reader(c.text);
    const auto number = reader.read_number();
    ASSERT_TRUE(number) << number.error().reason;
    EXPECT_TRUE(reader.expect_end());
    EXPECT_EQ(number->text(), c.text);
    EXPECT_EQ(number->is_integer(), c.integer);
    // is_negative follows the written sign, so "-0" is negative too.
    EXPECT_EQ(number->is_negative(), c.text.front() == '-');
    EXPECT_EQ(number->to_u64(), c.u64);
    EXPECT_EQ(number->to_i64(), c.i64);
    const auto f64 = number->to_f64();
    EXPECT_EQ(f64, c.f64);
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bits are compared separately.
    if (f64 && c.f64) {
      EXPECT_EQ(std::signbit(*f64), std::signbit(*c.f64));
    }
  }
}

TEST(JsonReaderTest, ErrorConvertsToCoreError) {
  const auto result = parse_json("{\n]");
  ASSERT_FALSE(result);
  const Error error = result.error().to_error();
  EXPECT_EQ(error.kind(), ErrorKind::InvalidInput);
  EXPECT_NE(error.message().find("line 2 column 1"), std::string::npos) << error.message();
}

}  // namespace
}  // namespace zarn::core
