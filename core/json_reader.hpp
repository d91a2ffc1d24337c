#pragma once

// A strict pull reader for one JSON text (RFC 8259 with no extensions).
//
// Rules: whitespace is only space, tab, line feed and carriage return; no comments,
// no byte-order mark, no trailing commas; strings must be valid UTF-8 without raw
// control characters, escapes must decode to Unicode scalar values (surrogate escapes
// only as pairs); objects and arrays nest at most `max_depth` levels, a top-level
// container being level 1. Duplicate keys are not the reader's business: it hands
// every member over in document order.
//
// Positions. The reader keeps `position()`, the number of bytes consumed. A fault met
// on a byte the reader looked at (a syntax fault, the end of the input where more was
// needed, nesting beyond the limit, trailing text) is placed one past that byte, never
// beyond the input's length. A caller that rejects a value it has read places its
// fault at `position()` with `error_here`: scalars are consumed by reading them,
// while `peek()` consumes only the whitespace (and a member's ':') before a value, so
// a rejected array or object does not count its opening bracket. `next_key()` also
// consumes the whitespace after the key, leaving the ':' for the value.
//
// Typical use:
//   JsonReader r(text);
//   if (auto st = r.begin_object(); !st) return st.error();
//   while (true) {
//     auto key = r.next_key();          // none once '}' is consumed
//     ...
//     auto kind = r.peek();             // then read_string / read_number / skip_value
//   }
//   r.expect_end();

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zarn::core {

enum class JsonKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// "null", "boolean", "number", "string", "array", "object".
std::string_view json_kind_name(JsonKind kind);

enum class JsonFault : std::uint8_t {
  EndOfInput,  // the input ended where more was required
  Syntax,      // a breach of the grammar (including invalid UTF-8 and bad escapes)
  Nesting,     // deeper than the reader's limit
  Trailing,    // something other than whitespace after the value
  Rejected,    // a caller's own fault, placed with error_here / error_at
};

// Line and column of a byte position: `line` is 1 plus the line feeds before the
// start of the position's line, `column` the position minus that line's first index.
struct JsonTextPosition {
  std::size_t line;
  std::size_t column;
};
JsonTextPosition json_text_position(std::string_view input, std::size_t position);

struct JsonError {
  JsonFault fault;
  std::string reason;
  std::size_t position;  // byte index, see the file comment
  std::size_t line;
  std::size_t column;

  // "<reason> at line <line> column <column>", kind InvalidInput.
  [[nodiscard]] Error to_error() const;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

// A number as written: its exact text and its shape.
class JsonNumber {
 public:
  // `text` must be a valid JSON number; the reader guarantees this.
  explicit JsonNumber(std::string_view text);

  std::string_view text() const { return text_; }
  bool is_negative() const { return negative_; }
  // Written without fraction and exponent.
  bool is_integer() const { return integer_; }

  // The integer's value when it is written as an integer within the type's range.
  // "-0" is 0 for both.
  std::optional<std::uint64_t> to_u64() const;
  std::optional<std::int64_t> to_i64() const;
  // The nearest double; none when the magnitude is beyond the double range (a value
  // too small to represent reads as zero of its sign).
  std::optional<double> to_f64() const;

 private:
  std::string_view text_;
  bool negative_ = false;
  bool integer_ = true;
};

class JsonReader {
 public:
  // The page protocol's nesting limit, also the default for state.json and manifests
  // (which nest a few levels); it keeps read_json_value's recursion, and a value's
  // destruction, small on any thread's stack.
  static constexpr std::size_t kDefaultMaxDepth = 127;

  explicit JsonReader(std::string_view input, std::size_t max_depth = kDefaultMaxDepth);

  // The kind of the next value, after consuming the whitespace before it (and the ':'
  // that follows a key). Fails at the end of the input or on a byte that starts no value.
  [[nodiscard]] JsonResult<JsonKind> peek();

  // Consume '{' / '[' (peeking first when needed); fail if the next value is another
  // kind (nothing consumed) or would nest too deep.
  [[nodiscard]] JsonResult<void> begin_object();
  [[nodiscard]] JsonResult<void> begin_array();

  // Inside an object: the next member's key (escapes resolved), consuming it and the
  // whitespace after it; none once the closing '}' is consumed. The member's value
  // must be read or skipped before the next call.
  [[nodiscard]] JsonResult<std::optional<std::string>> next_key();
  // Inside an array: true when another element follows (its value must be read or
  // skipped next); false once the closing ']' is consumed.
  [[nodiscard]] JsonResult<bool> next_element();

  [[nodiscard]] JsonResult<std::string> read_string();
  [[nodiscard]] JsonResult<JsonNumber> read_number();  // the number's text lives in the input
  [[nodiscard]] JsonResult<bool> read_bool();
  [[nodiscard]] JsonResult<void> read_null();

  // Consumes the next value whatever it is, checking it fully (grammar, strings,
  // nesting); returns its text as written in the input.
  [[nodiscard]] JsonResult<std::string_view> skip_value();

  // Consumes trailing whitespace; fails unless the input ends there.
  [[nodiscard]] JsonResult<void> expect_end();

  std::string_view input() const { return input_; }
  // Bytes consumed so far.
  std::size_t position() const { return pos_; }
  // Containers currently open.
  std::size_t depth() const { return stack_.size(); }
  std::size_t max_depth() const { return max_depth_; }

  // A caller's fault placed just after the last byte consumed.
  [[nodiscard]] JsonError error_here(std::string reason) const;
  [[nodiscard]] JsonError error_at(std::size_t position, std::string reason,
                                   JsonFault fault = JsonFault::Rejected) const;

 private:
  enum class Container : std::uint8_t { Object, Array };
  struct Frame {
    Container container;
    bool first;  // no member or element seen yet
  };

  void skip_whitespace();
  // A fault on the byte at `index` (or on the end of the input): one past it, capped.
  std::unexpected<JsonError> fault_at_byte(std::size_t index, std::string reason,
                                           JsonFault fault = JsonFault::Syntax) const;
  std::unexpected<JsonError> fault_at_next(std::string reason) const;
  [[nodiscard]] JsonResult<void> begin_container(JsonKind kind);
  void close_container();
  [[nodiscard]] JsonResult<bool> next_key_into(std::string* key);  // key may be null (skipping)
  // Peeks and fails, consuming nothing of the value, unless the next value is `kind`.
  [[nodiscard]] JsonResult<void> expect_kind(JsonKind kind);
  // The scanners start on the value's first byte; a null `out` only checks.
  [[nodiscard]] JsonResult<void> scan_string(std::string* out);
  [[nodiscard]] JsonResult<void> scan_escape(std::string* out);
  [[nodiscard]] JsonResult<std::uint32_t> scan_hex4();
  [[nodiscard]] JsonResult<void> scan_number();
  [[nodiscard]] JsonResult<void> scan_literal(std::string_view literal);
  [[nodiscard]] JsonResult<void> scan_scalar(JsonKind kind);

  std::string_view input_;
  std::size_t pos_ = 0;
  std::size_t max_depth_;
  std::vector<Frame> stack_;
  bool expect_value_ = true;  // a value is due (at the top, after a key or ',')
  bool after_key_ = false;    // a key was read; its ':' is not consumed yet
};

}  // namespace zarn::core
