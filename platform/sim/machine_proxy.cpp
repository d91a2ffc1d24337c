// The "proxy" member of a machine file: what the WinHTTP proxy calls answer.

#include <string>

#include "core/text.hpp"
#include "platform/api/winhttp.hpp"
#include "platform/sim/machine.hpp"
#include "platform/sim/machine_json.hpp"

namespace zarn::platform::sim::machine_json {
namespace {

// A string, null, or an array of UTF-16 code units (for texts that are not valid UTF-16).
std::optional<std::u16string> parse_text(const json& value, const std::string& where) {
  // Null gives an empty optional, the same result optional_text gives for a member left out. So
  // writing "proxy": null and leaving "proxy" out both mean no text.
  if (value.is_null()) return std::nullopt;
  // A JSON string is read as UTF-8 and converted whole. Texts that UTF-8 cannot carry, such as a
  // lone surrogate, need the array form below.
  if (value.is_string()) return core::utf8_to_utf16(value.get_ref<const std::string&>());
  if (!value.is_array()) bad(where, "must be a string, null or an array of UTF-16 code units");
  std::u16string units;
  // Each unit is checked at its own path, such as proxy.settings.proxy[2], so a bad element is
  // reported by its index.
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::uint32_t unit = need_u32(value[i], element(where, i));
    // Values above 0xFFFF are refused here, before the char16_t cast below could cut them down.
    if (unit > 0xFFFF) bad(element(where, i), "is not a UTF-16 code unit");
    // Zero is refused so the stored text never holds an embedded NUL. For example, [104, 0, 105]
    // fails at index 1.
    if (unit == 0) bad(element(where, i), "a text ends at its first NUL");
    units.push_back(static_cast<char16_t>(unit));
  }
  return units;
}

// A missing member gives an empty optional. A present one, even null, goes through parse_text with
// the path where.name.
std::optional<std::u16string> optional_text(const json& object, const std::string& where,
                                            std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end()) return std::nullopt;
  return parse_text(*found, member(where, name));
}

// The optional "error" member is read as an unsigned 32-bit code. If it is absent, the result is
// an empty optional rather than zero.
std::optional<std::uint32_t> optional_error(const json& object, const std::string& where) {
  const auto found = object.find("error");
  if (found == object.end()) return std::nullopt;
  return need_u32(*found, member(where, "error"));
}

// Every member is optional. auto_detect keeps the value a default-constructed SimProxySettings
// holds, and the text members and error become empty when left out.
SimProxySettings parse_settings(const json& value, const std::string& where) {
  need_object(value, where);
  // Any other member is refused as an unknown member, so a misspelled name fails instead of being
  // ignored.
  expect_only(value, where, {"auto_detect", "auto_config_url", "proxy", "bypass", "error"});
  SimProxySettings settings;
  if (value.contains("auto_detect")) {
    settings.auto_detect = need_bool(value.at("auto_detect"), member(where, "auto_detect"));
  }
  settings.auto_config_url = optional_text(value, where, "auto_config_url");
  settings.proxy = optional_text(value, where, "proxy");
  settings.bypass = optional_text(value, where, "bypass");
  settings.error = optional_error(value, where);
  return settings;
}

// A non-string goes to need_u32 and is kept as its number, so numeric access types other than the
// two named ones pass as written. A string must be one of the two names.
std::uint32_t parse_access_type(const json& value, const std::string& where) {
  if (!value.is_string()) return need_u32(value, where);
  const auto& name = value.get_ref<const std::string&>();
  if (name == "no_proxy") return kWinHttpAccessTypeNoProxy;
  if (name == "named_proxy") return kWinHttpAccessTypeNamedProxy;
  // bad is [[noreturn]], so control never leaves the function without a return value.
  bad(where, "is not no_proxy, named_proxy or a number");
}

// access_type may be left out only when error is given. For example, {"error": 5} parses, while {}
// fails with proxy.answers.<url>.access_type: is missing.
SimProxyAnswer parse_answer(const json& value, const std::string& where) {
  need_object(value, where);
  expect_only(value, where, {"access_type", "proxy", "bypass", "error"});
  SimProxyAnswer answer;
  // error is read first because whether access_type is required depends on it.
  answer.error = optional_error(value, where);
  if (value.contains("access_type")) {
    answer.access_type = parse_access_type(value.at("access_type"), member(where, "access_type"));
  } else if (!answer.error) {
    bad(member(where, "access_type"), "is missing");
  }
  // proxy and bypass are optional whether or not the answer fails.
  answer.proxy = optional_text(value, where, "proxy");
  answer.bypass = optional_text(value, where, "bypass");
  return answer;
}

}  // namespace

// Each of settings, open_error and answers is optional, so an empty object yields a
// default-constructed SimProxy.
SimProxy parse_proxy(const json& proxy) {
  const std::string where = "proxy";
  need_object(proxy, where);
  expect_only(proxy, where, {"settings", "open_error", "answers"});
  SimProxy parsed;
  if (proxy.contains("settings")) {
    parsed.settings = parse_settings(proxy.at("settings"), member(where, "settings"));
  }
  if (proxy.contains("open_error")) {
    parsed.open_error = need_u32(proxy.at("open_error"), member(where, "open_error"));
  }
  if (proxy.contains("answers")) {
    const std::string answers_where = member(where, "answers");
    // answers is an object keyed by URL. Each key becomes a path segment in error texts, for
    // example proxy.answers.<url>.error, and also the key of parsed.answers.
    for (const auto& [url, answer] : need_object(proxy.at("answers"), answers_where).items()) {
      parsed.answers[url] = parse_answer(answer, member(answers_where, url));
    }
  }
  return parsed;
}

}  // namespace zarn::platform::sim::machine_json
