/*
 * Builds a JsonValue tree from a JsonReader and answers lookups on it. read_json_value peeks the
 * next kind and calls the reader's matching read, recursing for array items and object members.
 * Any reader error is returned unchanged, so its position is the reader's own. parse_json wraps
 * this for one whole text and then requires the end of input. Objects are plain vectors of members
 * in document order, so lookups scan them.
 */
#include "core/json_value.hpp"

#include <algorithm>
#include <utility>

namespace zarn::core {

JsonValue::JsonValue(Array value) : data_(std::move(value)) {}
JsonValue::JsonValue(Object value) : data_(std::move(value)) {}

// The case numbers are the indices of data_'s alternatives (monostate, bool, Number, string,
// Array, Object); reordering that variant means changing this switch.
JsonKind JsonValue::kind() const {
  switch (data_.index()) {
    case 1:
      return JsonKind::Bool;
    case 2:
      return JsonKind::Number;
    case 3:
      return JsonKind::String;
    case 4:
      return JsonKind::Array;
    case 5:
      return JsonKind::Object;
    default:
      return JsonKind::Null;
  }
}

std::optional<bool> JsonValue::as_bool() const {
  if (const bool* value = std::get_if<bool>(&data_)) return *value;
  return std::nullopt;
}

std::optional<JsonNumber> JsonValue::as_number() const {
  // The JsonNumber views the stored text, so it must not outlive this value.
  if (const Number* value = std::get_if<Number>(&data_)) return JsonNumber(value->text);
  return std::nullopt;
}

const std::string* JsonValue::as_string() const {
  return std::get_if<std::string>(&data_);
}
const JsonValue::Array* JsonValue::as_array() const {
  return std::get_if<Array>(&data_);
}
const JsonValue::Object* JsonValue::as_object() const {
  return std::get_if<Object>(&data_);
}

const JsonValue* JsonValue::find(std::string_view key) const {
  const Object* object = as_object();
  if (!object) return nullptr;
  // A linear scan that returns the first match, so with duplicate keys the earliest member wins.
  for (const JsonMember& member : *object) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

std::size_t JsonValue::count(std::string_view key) const {
  const Object* object = as_object();
  if (!object) return 0;
  return static_cast<std::size_t>(std::count_if(object->begin(), object->end(),
                                                [&](const JsonMember& m) { return m.key == key; }));
}

std::optional<std::string> JsonValue::duplicate_key() const {
  const Object* object = as_object();
  if (!object) return std::nullopt;
  // The views point into the members' keys and are used only while the object is unchanged.
  std::vector<std::string_view> keys;
  keys.reserve(object->size());
  for (const JsonMember& member : *object) keys.push_back(member.key);
  // Sorting makes equal keys adjacent. Walking the members in document order then finds the first
  // key that occurs more than once; e.g. keys x, y, xy, y sort to x, xy, y, y and give "y".
  std::sort(keys.begin(), keys.end());
  // Report the repeated key that appears first in the document.
  for (const JsonMember& member : *object) {
    const auto range = std::equal_range(keys.begin(), keys.end(), std::string_view(member.key));
    if (range.second - range.first > 1) return member.key;
  }
  return std::nullopt;
}

JsonResult<JsonValue> read_json_value(JsonReader& reader) {
  const auto kind = reader.peek();
  // The reader's error is passed on as is, keeping its position.
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case JsonKind::Null: {
      if (auto st = reader.read_null(); !st) return std::unexpected(st.error());
      return JsonValue();
    }
    case JsonKind::Bool: {
      const auto value = reader.read_bool();
      if (!value) return std::unexpected(value.error());
      return JsonValue(*value);
    }
    case JsonKind::Number: {
      const auto value = reader.read_number();
      if (!value) return std::unexpected(value.error());
      return JsonValue(JsonValue::Number{std::string(value->text())});
    }
    case JsonKind::String: {
      auto value = reader.read_string();
      if (!value) return std::unexpected(value.error());
      return JsonValue(std::move(*value));
    }
    case JsonKind::Array: {
      if (auto st = reader.begin_array(); !st) return std::unexpected(st.error());
      JsonValue::Array items;
      while (true) {
        const auto more = reader.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto item = read_json_value(reader);
        // A failed item is already an error result of the right type, so it is returned directly.
        if (!item) return item;
        items.push_back(std::move(*item));
      }
      return JsonValue(std::move(items));
    }
    case JsonKind::Object: {
      if (auto st = reader.begin_object(); !st) return std::unexpected(st.error());
      JsonValue::Object members;
      while (true) {
        auto key = reader.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        auto value = read_json_value(reader);
        if (!value) return value;
        members.push_back(JsonMember{std::move(**key), std::move(*value)});
      }
      return JsonValue(std::move(members));
    }
  }
  // Reached only for a kind not handled above, which yields null.
  return JsonValue();
}

JsonResult<JsonValue> parse_json(std::string_view text, std::size_t max_depth) {
  JsonReader reader(text, max_depth);
  auto value = read_json_value(reader);
  if (!value) return value;
  // A value followed by anything but whitespace fails here with the reader's error.
  if (auto st = reader.expect_end(); !st) return std::unexpected(st.error());
  return value;
}

}  // namespace zarn::core
