#pragma once

// A small JSON document model read with the strict reader: objects keep their members
// in document order, duplicates included, so a consumer decides what a repeated key
// means. For texts whose fault positions matter, use JsonReader directly.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json_reader.hpp"

namespace zarn::core {

struct JsonMember;

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = std::vector<JsonMember>;
  // A number keeps its text as written.
  struct Number {
    std::string text;
  };

  // The constructors that fill `data_` are defined below JsonMember: building the
  // variant may instantiate the destructors of all its alternatives, and Object's
  // needs JsonMember complete.
  JsonValue() = default;  // null
  explicit JsonValue(bool value);
  explicit JsonValue(Number value);
  explicit JsonValue(std::string value);
  explicit JsonValue(Array value);
  explicit JsonValue(Object value);

  JsonKind kind() const;
  bool is_null() const { return kind() == JsonKind::Null; }

  // The value when it is of that kind, else none / null.
  std::optional<bool> as_bool() const;
  std::optional<JsonNumber> as_number() const;  // views this value's text
  const std::string* as_string() const;
  const Array* as_array() const;
  const Object* as_object() const;

  // Object access: the first member with this key (null when this is no object or
  // the key is missing), and how many members have it.
  const JsonValue* find(std::string_view key) const;
  std::size_t count(std::string_view key) const;
  // The first key that occurs more than once in this object, if any.
  std::optional<std::string> duplicate_key() const;

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

inline JsonValue::JsonValue(bool value) : data_(value) {}
inline JsonValue::JsonValue(Number value) : data_(std::move(value)) {}
inline JsonValue::JsonValue(std::string value) : data_(std::move(value)) {}

// Reads the reader's next value whole.
[[nodiscard]] JsonResult<JsonValue> read_json_value(JsonReader& reader);
// One JSON text: a value with only whitespace around it.
[[nodiscard]] JsonResult<JsonValue> parse_json(
    std::string_view text, std::size_t max_depth = JsonReader::kDefaultMaxDepth);

}  // namespace zarn::core
