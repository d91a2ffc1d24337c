/*
 * Writes compact JSON into a caller's string. JsonWriter keeps a stack of per-container "nothing
 * written yet" flags plus an after-key flag. Each value and key first goes through before_value,
 * which decides whether a comma is due. Strings are escaped by append_json_string, which copies
 * valid UTF-8 and replaces bad bytes. Floats go through format_float, which takes the shortest
 * round-trip digits from std::to_chars and lays them out as plain decimal or exponent form,
 * depending on where the point falls.
 */
#include "core/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "core/text.hpp"

namespace zarn::core {
namespace {

// The shortest round-trip digits of a finite non-zero value and the decimal exponent
// of their first digit: value = 0.d1d2d3... * 10^(point), with `point` counting the
// digits before the decimal point.
struct Decimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};

template <class Float>
Decimal shortest_decimal(Float value) {
  // The shortest scientific form, e.g. "-1.2345e+07".
  char buffer[64];
  // Scientific format without a precision gives the shortest digits that read back as the same
  // value; e.g. -12345000.0 gives "-1.2345e+07", which is negative with digits "12345" and
  // exponent 7.
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;  // the buffer is large enough for any float or double
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  Decimal d;
  std::size_t i = 0;
  if (text[i] == '-') {
    d.negative = true;
    ++i;
  }
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] != '.') d.digits.push_back(text[i]);
  }
  int exponent = 0;
  // from_chars does not accept a leading '+', so it is stepped over; a '-' is parsed as part of
  // the exponent.
  std::from_chars(text.data() + i + 1 + (text[i + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // Scientific form has one digit before its point, so point is exponent + 1: 1.2345e+07 gives
  // point 8, meaning 12345000.
  d.point = exponent + 1;
  return d;
}

// `max_point`: the largest number of integer digits written without an exponent;
// `min_point`: the smallest point written as "0.000ddd" without an exponent.
template <class Float>
std::string format_float(Float value, int max_point, int min_point) {
  if (!std::isfinite(value)) return "null";
  std::string out;
  // Zero is handled here because shortest_decimal is meant for non-zero values; signbit keeps
  // "-0.0" apart from "0.0".
  if (value == 0) {
    out = std::signbit(value) ? "-0.0" : "0.0";
    return out;
  }
  const Decimal d = shortest_decimal(value);
  if (d.negative) out.push_back('-');
  const int length = static_cast<int>(d.digits.size());
  const int point = d.point;
  // With the float64 limits 16 and -5, 1e15 (digits "1", point 16) takes this branch and gets 15
  // zeros, while 1e16 has point 17 and falls through to "1e16".
  if (point >= length && point <= max_point) {
    // A whole number: 1234e3 -> 1234000.0
    out += d.digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= max_point) {
    // 1234e-2 -> 12.34
    out.append(d.digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(point));
  } else if (point > min_point && point <= 0) {
    // 1234e-6 -> 0.001234
    out += "0.";
    // For 1e-5 the point is -4, so four zeros follow "0." before the 1. At 1e-6 the point is -5,
    // which is not above min_point, so exponent form is used.
    out.append(static_cast<std::size_t>(-point), '0');
    out += d.digits;
  } else {
    // 1e30, 1.234e-33
    out.push_back(d.digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    out.push_back('e');
    char exponent[16];
    // The exponent is point - 1 because the first digit sits before the mantissa's point; to_chars
    // writes no '+' and no leading zeros, as in "1.5e20".
    const auto [end, ec] = std::to_chars(exponent, exponent + sizeof exponent, point - 1);
    (void)ec;
    out.append(exponent, end);
  }
  return out;
}

}  // namespace

std::string format_json_float32(float value) {
  // Plain form for float holds up to 13 integer digits and goes down to 0.000001; for double the
  // limits are 16 digits and 0.00001.
  return format_float(value, 13, -6);
}
std::string format_json_float64(double value) {
  return format_float(value, 16, -5);
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      // Non-ASCII bytes go to decode_utf8_at, and the loop advances by the step's length whether
      // or not the step was valid.
      const Utf8Step step = decode_utf8_at(text, i);
      if (step.valid) {
        out.append(text.substr(i, step.length));
      } else {
        append_utf8(out, kReplacementCharacter);
      }
      i += step.length;
      continue;
    }
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0x0F]);
        } else {
          out.push_back(static_cast<char>(byte));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void JsonWriter::before_value() {
  // A value right after a key needs no separator, because key() has already placed any comma
  // before the key itself.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At the top level the stack is empty, so no comma is written and successive top-level values
  // are simply concatenated.
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  // The new container starts with nothing written in it; its flag is popped again by the matching
  // end call.
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  // Closing writes no separator and leaves after_key_ untouched.
  out_.push_back('}');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
  before_value();
  // 24 bytes hold the longest int64 text, "-9223372036854775808", which is 20 characters.
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out_.append(buffer, end);
  return *this;
}

JsonWriter& JsonWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out_.append(buffer, end);
  return *this;
}

JsonWriter& JsonWriter::float32(float value) {
  before_value();
  out_ += format_json_float32(value);
  return *this;
}

JsonWriter& JsonWriter::float64(double value) {
  before_value();
  out_ += format_json_float64(value);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  // raw counts as one value for comma placement; its content is not checked.
  before_value();
  out_ += json;
  return *this;
}

}  // namespace zarn::core
