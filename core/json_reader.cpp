/*
 * Implements the strict pull reader declared in the header, plus JsonNumber's conversions from the
 * number's written text. The reader's state is one byte cursor, a stack of open-container frames,
 * and two flags that enforce call order. expect_value_ says a value is due, and after_key_ says a
 * key's ':' is still pending. peek classifies the next value; begin_object/begin_array push a
 * frame; next_key/next_element advance inside it and pop it on the closing bracket; read_* and the
 * scan_* helpers consume scalars. skip_value drives those same methods to walk a whole nested
 * value. Every fault goes through error_at, which turns the byte position into a line and column.
 */
#include "core/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"

namespace zarn::core {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Magnitude of a run of decimal digits; none when it passes 2^64 - 1.
std::optional<std::uint64_t> parse_digits(std::string_view digits) {
  std::uint64_t value = 0;
  for (char c : digits) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Testing before multiplying keeps value*10+digit within 2^64-1. For "18446744073709551616",
    // the running value 1844674407370955161 exceeds (max-6)/10 = 1844674407370955160, so none is
    // returned. Ending in 5 instead passes and yields exactly the maximum.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The decimal exponent of the leading non-zero digit of a JSON number (for 123.4e5
// it is 7); none when every digit is zero.
std::optional<long long> decimal_magnitude(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  const std::size_t exp_at = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, exp_at);
  long long exponent = 0;
  if (exp_at != std::string_view::npos) {
    std::string_view e = text.substr(exp_at + 1);
    bool negative = false;
    if (!e.empty() && (e.front() == '+' || e.front() == '-')) {
      negative = e.front() == '-';
      e.remove_prefix(1);
    }
    for (char c : e) {
      // Clamping at 10^9 stops long long overflow on absurdly long exponents; any clamped exponent
      // is still far outside the double range, so the answer's sign is all that matters.
      exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000LL);
    }
    if (negative) exponent = -exponent;
  }
  const std::size_t dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
  if (const std::size_t i = whole.find_first_not_of('0'); i != std::string_view::npos) {
    // For 123.4e5, whole is "123" with its first non-zero at index 0, giving 3-1-0 = 2, plus the
    // exponent 5, so 7.
    return static_cast<long long>(whole.size() - 1 - i) + exponent;
  }
  if (const std::size_t j = fraction.find_first_not_of('0'); j != std::string_view::npos) {
    // For 0.005, whole "0" has no non-zero digit; fraction "005" has its first at index 2, giving
    // -(2+1) + 0 = -3.
    return -static_cast<long long>(j + 1) + exponent;
  }
  return std::nullopt;
}

}  // namespace

std::string_view json_kind_name(JsonKind kind) {
  switch (kind) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Bool:
      return "boolean";
    case JsonKind::Number:
      return "number";
    case JsonKind::String:
      return "string";
    case JsonKind::Array:
      return "array";
    case JsonKind::Object:
      return "object";
  }
  // Reached only for a value outside the enumerators.
  return "value";
}

JsonTextPosition json_text_position(std::string_view input, std::size_t position) {
  position = std::min(position, input.size());
  const std::string_view before = input.substr(0, position);
  const std::size_t last_feed = before.rfind('\n');
  const std::size_t line_start = last_feed == std::string_view::npos ? 0 : last_feed + 1;
  const auto feeds = std::count(before.begin(), before.begin() + line_start, '\n');
  return JsonTextPosition{static_cast<std::size_t>(feeds) + 1, position - line_start};
}

Error JsonError::to_error() const {
  return Error(fmt::format("{} at line {} column {}", reason, line, column),
               ErrorKind::InvalidInput);
}

// --- JsonNumber ---

JsonNumber::JsonNumber(std::string_view text) : text_(text) {
  negative_ = !text.empty() && text.front() == '-';
  // "-0" is both negative and integer; the conversions below rely on that to read it as 0.
  integer_ = text.find_first_of(".eE") == std::string_view::npos;
}

std::optional<std::uint64_t> JsonNumber::to_u64() const {
  if (!integer_) return std::nullopt;
  const std::string_view digits = negative_ ? text_.substr(1) : text_;
  const auto magnitude = parse_digits(digits);
  if (!magnitude) return std::nullopt;
  // Only "-0" survives a minus sign, since no other negative value fits unsigned.
  if (negative_ && *magnitude != 0) return std::nullopt;
  return magnitude;
}

std::optional<std::int64_t> JsonNumber::to_i64() const {
  if (!integer_) return std::nullopt;
  const std::string_view digits = negative_ ? text_.substr(1) : text_;
  const auto magnitude = parse_digits(digits);
  if (!magnitude) return std::nullopt;
  // The largest magnitude of a non-negative integer: the value must fit an int64_t.
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  if (!negative_) {
    if (*magnitude > kMaxPositive) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > kMaxPositive + 1) return std::nullopt;
  // -9223372036854775808 has magnitude kMaxPositive+1, which cannot be negated as an int64_t, so
  // the minimum is returned directly.
  if (*magnitude == kMaxPositive + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(*magnitude);
}

std::optional<double> JsonNumber::to_f64() const {
  double value = 0;
  const char* first = text_.data();
  const char* last = text_.data() + text_.size();
  const auto [end, ec] = std::from_chars(first, last, value);
  // The parse must consume the whole text; the reader's grammar is a subset of what from_chars
  // accepts in its default general format.
  if (ec == std::errc() && end == last) return value;
  if (ec == std::errc::result_out_of_range) {
    const auto magnitude = decimal_magnitude(text_);
    // Only out-of-range results reach here. A negative decimal magnitude, as for 1e-400 (magnitude
    // -400), is an underflow and reads as zero of the number's sign. A large one, like 1e400,
    // falls through to none.
    if (!magnitude || *magnitude < 0) return negative_ ? -0.0 : 0.0;
  }
  return std::nullopt;
}

// --- JsonReader ---

JsonReader::JsonReader(std::string_view input, std::size_t max_depth)
    : input_(input), max_depth_(max_depth) {}

void JsonReader::skip_whitespace() {
  while (pos_ < input_.size() && is_json_space(input_[pos_])) ++pos_;
}

JsonError JsonReader::error_at(std::size_t position, std::string reason, JsonFault fault) const {
  // Capping keeps every reported position within the input, as the header promises.
  position = std::min(position, input_.size());
  const JsonTextPosition where = json_text_position(input_, position);
  return JsonError{fault, std::move(reason), position, where.line, where.column};
}

JsonError JsonReader::error_here(std::string reason) const {
  return error_at(pos_, std::move(reason));
}

std::unexpected<JsonError> JsonReader::fault_at_byte(std::size_t index, std::string reason,
                                                     JsonFault fault) const {
  // Running off the end becomes an EndOfInput fault at the input's length, whatever fault the
  // caller passed. Otherwise the fault sits one past the offending byte.
  if (index >= input_.size()) {
    return std::unexpected(
        error_at(input_.size(), "unexpected end of input: " + reason, JsonFault::EndOfInput));
  }
  return std::unexpected(error_at(index + 1, std::move(reason), fault));
}

std::unexpected<JsonError> JsonReader::fault_at_next(std::string reason) const {
  return fault_at_byte(pos_, std::move(reason));
}

JsonResult<JsonKind> JsonReader::peek() {
  // After a scalar is read or a container closed, expect_value_ is false, so peeking twice in a
  // row or peeking instead of calling next_key/next_element fails here.
  if (!expect_value_) return std::unexpected(error_here("no value is expected here"));
  if (after_key_) {
    skip_whitespace();
    // The ':' is consumed here rather than in next_key. A rejected value's position therefore
    // comes after the colon.
    if (pos_ >= input_.size() || input_[pos_] != ':') {
      return fault_at_next("expected ':' after an object key");
    }
    ++pos_;
    after_key_ = false;
  }
  skip_whitespace();
  if (pos_ >= input_.size()) return fault_at_next("expected a value");
  switch (input_[pos_]) {
    case '{':
      return JsonKind::Object;
    case '[':
      return JsonKind::Array;
    case '"':
      return JsonKind::String;
    case 't':
    case 'f':
      return JsonKind::Bool;
    case 'n':
      return JsonKind::Null;
    case '-':
      return JsonKind::Number;
    default:
      if (is_digit(input_[pos_])) return JsonKind::Number;
      // Only a byte-order mark at the very start gets its own message; elsewhere its first byte is
      // just an unexpected byte.
      if (pos_ == 0 && input_.starts_with("\xEF\xBB\xBF")) {
        return fault_at_next("a byte-order mark is not allowed");
      }
      return fault_at_next("expected a value");
  }
}

JsonResult<void> JsonReader::expect_kind(JsonKind kind) {
  const auto found = peek();
  if (!found) return std::unexpected(found.error());
  if (*found != kind) {
    return std::unexpected(error_here(
        fmt::format("expected {}, found {}", json_kind_name(kind), json_kind_name(*found))));
  }
  return {};
}

JsonResult<void> JsonReader::begin_container(JsonKind kind) {
  if (auto st = expect_kind(kind); !st) return st;
  // The check comes before the bracket is consumed. With the default 127, the 128th nested opening
  // bracket fails, placed one past that bracket.
  if (stack_.size() >= max_depth_) {
    return fault_at_byte(pos_, fmt::format("nesting deeper than {} levels", max_depth_),
                         JsonFault::Nesting);
  }
  ++pos_;
  stack_.push_back(Frame{kind == JsonKind::Object ? Container::Object : Container::Array, true});
  // Inside a fresh container a key or element call is due before any value.
  expect_value_ = false;
  return {};
}

JsonResult<void> JsonReader::begin_object() {
  return begin_container(JsonKind::Object);
}
JsonResult<void> JsonReader::begin_array() {
  return begin_container(JsonKind::Array);
}

void JsonReader::close_container() {
  ++pos_;
  stack_.pop_back();
  // Clearing expect_value_ marks the container as a finished value for its parent, or at the top
  // level lets expect_end succeed.
  expect_value_ = false;
}

JsonResult<std::optional<std::string>> JsonReader::next_key() {
  std::string key;
  auto more = next_key_into(&key);
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(key)};
}

JsonResult<bool> JsonReader::next_key_into(std::string* key) {
  // The key must come after the previous member's value has been consumed and only inside an
  // object.
  if (stack_.empty() || stack_.back().container != Container::Object || expect_value_) {
    return std::unexpected(error_here("no object key is expected here"));
  }
  Frame& frame = stack_.back();
  skip_whitespace();
  if (pos_ >= input_.size()) return fault_at_next("expected an object key or '}'");
  // '}' is tested before ','. After a comma the next byte must open a key, so a trailing comma as
  // in {"a":1,} fails on the '}'.
  if (input_[pos_] == '}') {
    close_container();
    return false;
  }
  if (!frame.first) {
    if (input_[pos_] != ',') return fault_at_next("expected ',' or '}' after an object member");
    ++pos_;
    skip_whitespace();
  }
  if (pos_ >= input_.size() || input_[pos_] != '"') {
    return fault_at_next(frame.first ? "expected an object key or '}'" : "expected an object key");
  }
  // A null key, as skip_value passes, validates the string without storing it.
  if (auto st = scan_string(key); !st) return std::unexpected(st.error());
  skip_whitespace();
  frame.first = false;
  // The ':' is left for peek, so the member's value must be read next.
  after_key_ = true;
  expect_value_ = true;
  return true;
}

JsonResult<bool> JsonReader::next_element() {
  if (stack_.empty() || stack_.back().container != Container::Array || expect_value_) {
    return std::unexpected(error_here("no array element is expected here"));
  }
  Frame& frame = stack_.back();
  skip_whitespace();
  if (pos_ >= input_.size()) return fault_at_next("expected an array element or ']'");
  // After ',' no whitespace is skipped here; peek does it. A trailing comma as in [1,] then fails
  // in peek with "expected a value".
  if (input_[pos_] == ']') {
    close_container();
    return false;
  }
  if (!frame.first) {
    if (input_[pos_] != ',') return fault_at_next("expected ',' or ']' after an array element");
    ++pos_;
  }
  frame.first = false;
  expect_value_ = true;
  return true;
}

JsonResult<std::string> JsonReader::read_string() {
  if (auto st = expect_kind(JsonKind::String); !st) return std::unexpected(st.error());
  std::string out;
  if (auto st = scan_string(&out); !st) return std::unexpected(st.error());
  expect_value_ = false;
  return out;
}

JsonResult<JsonNumber> JsonReader::read_number() {
  if (auto st = expect_kind(JsonKind::Number); !st) return std::unexpected(st.error());
  const std::size_t start = pos_;
  if (auto st = scan_number(); !st) return std::unexpected(st.error());
  expect_value_ = false;
  // The view points into input_, so the JsonNumber is valid only while the input is.
  return JsonNumber(input_.substr(start, pos_ - start));
}

JsonResult<bool> JsonReader::read_bool() {
  if (auto st = expect_kind(JsonKind::Bool); !st) return std::unexpected(st.error());
  // expect_kind left pos_ on the first byte, which peek already proved is 't' or 'f'.
  const bool value = input_[pos_] == 't';
  if (auto st = scan_literal(value ? "true" : "false"); !st) return std::unexpected(st.error());
  expect_value_ = false;
  return value;
}

JsonResult<void> JsonReader::read_null() {
  if (auto st = expect_kind(JsonKind::Null); !st) return st;
  if (auto st = scan_literal("null"); !st) return st;
  expect_value_ = false;
  return {};
}

JsonResult<void> JsonReader::scan_scalar(JsonKind kind) {
  JsonResult<void> st;
  switch (kind) {
    case JsonKind::String:
      st = scan_string(nullptr);
      break;
    case JsonKind::Number:
      st = scan_number();
      break;
    case JsonKind::Bool:
      st = scan_literal(input_[pos_] == 't' ? "true" : "false");
      break;
    case JsonKind::Null:
      st = scan_literal("null");
      break;
    case JsonKind::Array:
    case JsonKind::Object:
      // Containers never reach here; skip_value opens them with begin_container.
      break;
  }
  if (st) expect_value_ = false;
  return st;
}

JsonResult<std::string_view> JsonReader::skip_value() {
  auto kind = peek();
  if (!kind) return std::unexpected(kind.error());
  // start is taken after peek has skipped leading whitespace (and any ':'), so the returned text
  // begins at the value's first byte.
  const std::size_t start = pos_;
  // base is the depth outside the skipped value; the walk ends once every container it opened is
  // closed again.
  const std::size_t base = stack_.size();
  while (true) {
    JsonResult<void> st = (*kind == JsonKind::Object || *kind == JsonKind::Array)
                              ? begin_container(*kind)
                              : scan_scalar(*kind);
    if (!st) return std::unexpected(st.error());
    // Move on to the next value inside the skipped one, closing finished containers.
    bool another = false;
    // Tracing [1,[]]: open, element 1, ',' gives another, the inner '[' opens, its ']' closes with
    // no more, then the outer ']' closes and the stack is back to base.
    while (!another && stack_.size() > base) {
      const auto more =
          stack_.back().container == Container::Object ? next_key_into(nullptr) : next_element();
      if (!more) return std::unexpected(more.error());
      another = *more;
    }
    if (!another) break;
    kind = peek();
    if (!kind) return std::unexpected(kind.error());
  }
  return input_.substr(start, pos_ - start);
}

JsonResult<void> JsonReader::expect_end() {
  if (!stack_.empty()) return std::unexpected(error_here("the value is not complete"));
  // Still expecting a value at the top means nothing was read. An empty or whitespace-only input
  // thus ends with an EndOfInput fault at its length.
  if (expect_value_) {
    skip_whitespace();
    return fault_at_next("expected a value");
  }
  skip_whitespace();
  if (pos_ < input_.size()) {
    return fault_at_byte(pos_, "trailing characters after the value", JsonFault::Trailing);
  }
  return {};
}

JsonResult<void> JsonReader::scan_string(std::string* out) {
  // Callers arrive with pos_ on the quote that peek classified.
  ++pos_;  // the opening quote
  while (true) {
    // Copy a run of plain ASCII in one go.
    const std::size_t run = pos_;
    while (pos_ < input_.size()) {
      const auto byte = static_cast<unsigned char>(input_[pos_]);
      // Quotes, backslashes, control bytes and non-ASCII bytes stop the fast run; each needs its
      // own handling below.
      if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80) break;
      ++pos_;
    }
    if (out) out->append(input_.substr(run, pos_ - run));
    if (pos_ >= input_.size()) return fault_at_next("unterminated string");
    const auto byte = static_cast<unsigned char>(input_[pos_]);
    if (byte == '"') {
      ++pos_;
      return {};
    }
    if (byte == '\\') {
      ++pos_;
      if (auto st = scan_escape(out); !st) return st;
    } else if (byte < 0x20) {
      return fault_at_next("control character in a string");
    } else {
      const Utf8Step step = decode_utf8_at(input_, pos_);
      if (!step.valid) {
        // A bad lead byte is itself the fault; otherwise it is the byte that could not
        // continue the sequence (or the end of the input).
        const bool lead_ok = byte >= 0xC2 && byte <= 0xF4;
        return fault_at_byte(lead_ok ? pos_ + step.length : pos_, "invalid UTF-8 in a string");
      }
      if (out) out->append(input_.substr(pos_, step.length));
      pos_ += step.length;
    }
  }
}

JsonResult<void> JsonReader::scan_escape(std::string* out) {
  if (pos_ >= input_.size()) return fault_at_next("unterminated escape");
  const char c = input_[pos_];
  char plain = 0;
  switch (c) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      break;
    default:
      return fault_at_next("invalid escape");
  }
  // The escape letter is consumed before the hex digits so scan_hex4 starts on the first digit.
  ++pos_;
  if (c != 'u') {
    if (out) out->push_back(plain);
    return {};
  }
  const auto unit = scan_hex4();
  if (!unit) return std::unexpected(unit.error());
  char32_t code_point = *unit;
  if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
    // A low surrogate with no high surrogate before it is rejected. pos_-1 is the last hex digit,
    // so the fault lands just after the escape.
    return fault_at_byte(pos_ - 1, "unpaired surrogate escape");
  }
  if (code_point >= 0xD800 && code_point <= 0xDBFF) {
    for (const char expected : {'\\', 'u'}) {
      if (pos_ >= input_.size() || input_[pos_] != expected) {
        return fault_at_next("unpaired surrogate escape");
      }
      ++pos_;
    }
    const auto low = scan_hex4();
    if (!low) return std::unexpected(low.error());
    if (*low < 0xDC00 || *low > 0xDFFF) {
      return fault_at_byte(pos_ - 1, "unpaired surrogate escape");
    }
    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
  }
  if (out) append_utf8(*out, code_point);
  return {};
}

JsonResult<std::uint32_t> JsonReader::scan_hex4() {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    // The end of the input counts as a non-digit, and fault_at_next turns it into an EndOfInput
    // fault.
    const int digit = pos_ < input_.size() ? hex_value(input_[pos_]) : -1;
    if (digit < 0) return fault_at_next("expected four hexadecimal digits after \\u");
    value = value * 16 + static_cast<std::uint32_t>(digit);
    ++pos_;
  }
  return value;
}

JsonResult<void> JsonReader::scan_number() {
  const auto at_digit = [&] { return pos_ < input_.size() && is_digit(input_[pos_]); };
  const auto digits = [&] {
    while (at_digit()) ++pos_;
  };
  if (input_[pos_] == '-') ++pos_;
  if (!at_digit()) return fault_at_next("expected a digit");
  // A leading zero must stand alone: "0.5" and "0e1" pass, while "01" fails on its second digit.
  if (input_[pos_] == '0') {
    ++pos_;
    if (at_digit()) return fault_at_next("leading zero in a number");
  } else {
    digits();
  }
  if (pos_ < input_.size() && input_[pos_] == '.') {
    ++pos_;
    if (!at_digit()) return fault_at_next("expected a digit after the decimal point");
    digits();
  }
  if (pos_ < input_.size() && (input_[pos_] == 'e' || input_[pos_] == 'E')) {
    ++pos_;
    // The exponent's sign is optional, but at least one digit must follow it.
    if (pos_ < input_.size() && (input_[pos_] == '+' || input_[pos_] == '-')) ++pos_;
    if (!at_digit()) return fault_at_next("expected a digit in the exponent");
    digits();
  }
  return {};
}

JsonResult<void> JsonReader::scan_literal(std::string_view literal) {
  for (const char c : literal) {
    // "tru" at the end of input reports EndOfInput, while "trux" fails as syntax one past the 'x'.
    if (pos_ >= input_.size() || input_[pos_] != c) {
      return fault_at_next(fmt::format("invalid literal, expected {}", literal));
    }
    ++pos_;
  }
  return {};
}

}  // namespace zarn::core
