/*
 * Checks the shape of values from a parsed JSON machine file and stops at the first mismatch by
 * throwing Bad with a path and a message. Paths grow through member and element, so a problem
 * reads like "audio.endpoints[2].id" plus what is wrong. Each need_ function returns the value it
 * checked, so callers check and read in one call.
 */
#include "platform/sim/machine_json.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace zarn::platform::sim::machine_json {

void bad(std::string where, std::string what) {
  throw Bad{std::move(where), std::move(what)};
}

// An empty path gives the bare name, so the top level reads "audio" rather than ".audio".
std::string member(const std::string& where, std::string_view name) {
  return where.empty() ? std::string(name) : where + "." + std::string(name);
}

std::string element(const std::string& where, std::size_t index) {
  return fmt::format("{}[{}]", where, index);
}

void expect_only(const json& object, const std::string& where,
                 std::initializer_list<std::string_view> allowed) {
  for (const auto& [name, value] : object.items()) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      bad(member(where, name), "unknown member");
    }
  }
}

const json& need_object(const json& value, const std::string& where) {
  if (!value.is_object()) bad(where, "must be an object");
  return value;
}

const json& need_array(const json& value, const std::string& where) {
  if (!value.is_array()) bad(where, "must be an array");
  return value;
}

// Accepts nonnegative signed integers as well as unsigned ones and refuses floats; 4294967296
// passes this test but fails the 32-bit one below.
std::uint32_t need_u32(const json& value, const std::string& where) {
  if (!value.is_number_unsigned() &&
      !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    bad(where, "must be an unsigned integer");
  }
  const auto number = value.get<std::uint64_t>();
  if (number > 0xFFFFFFFFu) bad(where, "does not fit in 32 bits");
  return static_cast<std::uint32_t>(number);
}

const std::string& need_string(const json& value, const std::string& where) {
  if (!value.is_string()) bad(where, "must be a string");
  return value.get_ref<const std::string&>();
}

double need_number(const json& value, const std::string& where) {
  if (!value.is_number()) bad(where, "must be a number");
  return value.get<double>();
}

bool need_bool(const json& value, const std::string& where) {
  if (!value.is_boolean()) bad(where, "must be true or false");
  return value.get<bool>();
}

const json& required(const json& object, const std::string& where, std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end()) bad(member(where, name), "is missing");
  return *found;
}

// A "0x" or "0X" prefix switches to hex, so "0x10" and "16" both give 16.
std::uint32_t code_from_text(std::string_view text, const std::string& where) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint32_t code = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code, base);
  // Refuses empty text (a bare "0x" included), trailing characters, a sign, and values beyond 32
  // bits, which from_chars reports as out of range.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    bad(where, "is not an error code");
  }
  return code;
}

}  // namespace zarn::platform::sim::machine_json
