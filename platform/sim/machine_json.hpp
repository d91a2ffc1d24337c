#pragma once

// Reading a machine file's members (platform/sim/machine.hpp), shared by the parts of the
// parser. Not for code outside platform/sim.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zarn::platform::sim {

struct SimAudio;
struct SimProxy;

namespace machine_json {

using nlohmann::json;

// A parse failure with the path of the member at fault ("registry.HKLM.Software\\X.Name").
struct Bad {
  std::string where;
  std::string what;
};

[[noreturn]] void bad(std::string where, std::string what);

// The path of member `name` of the member at `where`.
std::string member(const std::string& where, std::string_view name);
std::string element(const std::string& where, std::size_t index);

void expect_only(const json& object, const std::string& where,
                 std::initializer_list<std::string_view> allowed);
const json& need_object(const json& value, const std::string& where);
const json& need_array(const json& value, const std::string& where);
std::uint32_t need_u32(const json& value, const std::string& where);
const std::string& need_string(const json& value, const std::string& where);
double need_number(const json& value, const std::string& where);
bool need_bool(const json& value, const std::string& where);
// A member that must be there.
const json& required(const json& object, const std::string& where, std::string_view name);

// A code written as a decimal or "0x" hexadecimal text (object keys cannot be numbers).
std::uint32_t code_from_text(std::string_view text, const std::string& where);

// The "audio" member (platform/sim/machine_audio.cpp); files it names are found from
// `base_directory` unless their paths are absolute.
std::shared_ptr<const SimAudio> parse_audio(const json& audio,
                                            const std::filesystem::path& base_directory);

// The "proxy" member (platform/sim/machine_proxy.cpp).
SimProxy parse_proxy(const json& proxy);

}  // namespace machine_json
}  // namespace zarn::platform::sim
