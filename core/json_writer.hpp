#pragma once

// A compact JSON writer: no whitespace anywhere, members in the order the caller
// writes them, separators placed automatically.
//
//   std::string out;
//   JsonWriter w(out);
//   w.begin_object().key("ok").boolean(true).key("rms").float32(0.5f).end_object();
//   // out == R"({"ok":true,"rms":0.5})"
//
// Number and string forms:
// - integers in decimal, without leading zeros or exponent;
// - floats as the shortest text that reads back as the same value of their own width:
//   decimal-point form ("0.25", "12.5"), whole numbers with ".0" ("3.0", "-0.0"), and
//   "e" notation for very large or very small magnitudes ("1e-7", "1.5e20", "1e300");
//   a NaN or an infinity is written as null;
// - strings in double quotes; '"' and '\' escaped with a backslash, U+0008, U+0009,
//   U+000A, U+000C, U+000D as \b \t \n \f \r, other characters below U+0020 as \u00xx
//   (lower-case hex); everything else, '/' and non-ASCII included, unchanged. Bytes
//   that are not valid UTF-8 are written as U+FFFD so the output is always valid JSON.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::core {

class JsonWriter {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The next member's key; a value must follow.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& integer(std::int64_t value);
  JsonWriter& unsigned_integer(std::uint64_t value);
  JsonWriter& float32(float value);
  JsonWriter& float64(double value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // A complete JSON value written as given (the caller vouches for it).
  JsonWriter& raw(std::string_view json);

 private:
  void before_value();

  std::string& out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

// The quoted, escaped form of a text, appended to `out`.
void append_json_string(std::string& out, std::string_view text);
// The number forms above; a value that is not finite gives "null".
std::string format_json_float32(float value);
std::string format_json_float64(double value);

}  // namespace zarn::core
