// libFuzzer target for the "state.json" reader.
//
// parse_state is checked against a reading of the same text through the JSON document
// model: it accepts exactly the objects whose known members appear at most once, each
// a string or null (a UUID text for last_session_id), and reads the same values. What
// it accepts writes back through serialize_state and reads again unchanged.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "config/state_file.hpp"
#include "core/json_value.hpp"
#include "core/testing/fuzz_check.hpp"

namespace zarn::host {
namespace {

using core::testing::fuzz_check;
using core::testing::fuzz_fail;

constexpr std::array<std::string_view, 6> kKnownKeys = {
    "api_host", "at", "installed_version", "mic_device_id", "system_device_id", "last_session_id"};

// What parse_state should give for `text`: none when it should refuse it.
std::optional<StateFile> expected_state(std::string_view text) {
  const auto json = core::parse_json(text);
  if (!json || json->kind() != core::JsonKind::Object) return std::nullopt;
  StateFile state;
  for (std::string_view key : kKnownKeys) {
    if (json->count(key) > 1) return std::nullopt;
    const core::JsonValue* value = json->find(key);
    if (!value || value->is_null()) continue;
    const std::string* string = value->as_string();
    if (!string) return std::nullopt;
    if (key == "last_session_id") {
      const auto uuid = core::Uuid::parse(*string);
      if (!uuid) return std::nullopt;
      state.last_session_id = *uuid;
    } else if (key == "api_host") {
      state.api_host = *string;
    } else if (key == "at") {
      state.at = *string;
    } else if (key == "installed_version") {
      state.installed_version = *string;
    } else if (key == "mic_device_id") {
      state.mic_device_id = *string;
    } else {
      state.system_device_id = *string;
    }
  }
  return state;
}

}  // namespace
}  // namespace zarn::host

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarn::host;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto state = parse_state(text);
  const auto expected = expected_state(text);
  fuzz_check(state.has_value() == expected.has_value(), "accepts what the document model refuses");
  if (!state) {
    fuzz_check(!state.error().full().empty(), "refusal without a message");
    return 0;
  }
  fuzz_check(*state == *expected, "reads other values than the document model");

  const std::string written = serialize_state(*state);
  const auto again = parse_state(written);
  if (!again) fuzz_fail("the serialised record does not read");
  fuzz_check(*again == *state, "record changed through serialize_state");
  fuzz_check(serialize_state(*again) == written, "serialize_state is not stable");
  return 0;
}
