/*
 * Builds the JSON value of the telemetry identity header from the product version, the Windows
 * version, machine and user names from the environment, and the session's mic and softphone
 * details. build_telemetry_identity serialises all fields. While the result exceeds
 * kIdentityValueLimit, it halves the longest cuttable field in place and serialises again.
 * Environment variables are read on every call. The Windows version is read from the registry once
 * and kept in a function-local static.
 */
#include "connection/server_socket/identity.hpp"
#include "core/product_version.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/audio_frame.hpp"
#include "core/text.hpp"
#include "platform/api/env.hpp"
#include "platform/api/registry.hpp"

namespace zarn::host::server_socket {

namespace {

using nlohmann::json;

constexpr std::string_view kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The fields that may be cut to fit, in the order that breaks ties (later wins).
enum Field : std::size_t { kVersion, kOs, kMachine, kUser, kMic, kSoftphone, kFieldCount };
using Fields = std::array<std::optional<std::string>, kFieldCount>;

json text_or_null(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

// Compact, keys sorted, every character outside 0x20..0x7E as \uXXXX (lower-case hex,
// a surrogate pair above U+FFFF).
std::string serialise(const Fields& fields, const IdentityInput& input) {
  // nlohmann::json objects keep their keys sorted, so the output order does not depend on the
  // order written here. version and os are dereferenced unchecked because build_telemetry_identity
  // always sets them and halving only shortens them.
  const json value = {
      {"incarnation", input.incarnation},
      {"machine", text_or_null(fields[kMachine])},
      {"mic", text_or_null(fields[kMic])},
      {"os", *fields[kOs]},
      {"rate", core::kPipelineSampleRate},
      {"softphone", {{"found", input.softphone_found}, {"name", text_or_null(fields[kSoftphone])}}},
      {"user", text_or_null(fields[kUser])},
      {"version", *fields[kVersion]},
  };
  // Compact output with ensure_ascii on, which escapes control characters and every code point
  // from 0x7F up. The replace handler substitutes invalid UTF-8 instead of throwing.
  return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

std::size_t longest_field(const Fields& fields) {
  // Starting from kVersion, which is always set, keeps the first dereference valid; absent fields
  // are skipped. With user and mic both 600 bytes, >= moves the choice on to mic.
  std::size_t chosen = kVersion;
  for (std::size_t i = kVersion + 1; i < kFieldCount; ++i) {
    if (fields[i] && fields[i]->size() >= fields[chosen]->size()) chosen = i;
  }
  return chosen;
}

bool is_continuation_byte(char byte) {
  // UTF-8 continuation bytes have the form 10xxxxxx.
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// Half the length, rounded down and moved down to a character boundary.
void halve(std::string& text) {
  std::size_t size = text.size() / 2;
  while (size > 0 && is_continuation_byte(text[size])) --size;
  text.resize(size);
}

// A variable's value when it is set, valid Unicode and not blank; the text untrimmed.
std::optional<std::string> env_value(std::string_view name) {
  auto value = platform::env_text(name);
  // Blank is judged on the trimmed text, but the untrimmed value is returned, so " h " stays " h
  // ".
  if (!value || core::trim(*value).empty()) return std::nullopt;
  return value;
}

std::optional<std::string> first_env_value(std::string_view first, std::string_view second) {
  if (auto value = env_value(first)) return value;
  return env_value(second);
}

// A REG_SZ or REG_EXPAND_SZ value's text: UTF-16LE, trailing NULs removed.
std::optional<std::string> registry_text(const platform::RegistryKey& key, std::string_view name) {
  const auto value = key.query(name);
  if (!value || (value->type != platform::kRegSz && value->type != platform::kRegExpandSz)) {
    return std::nullopt;
  }
  std::u16string units;
  // Bytes pair up little-endian, and the i + 1 bound drops a trailing odd byte.
  for (std::size_t i = 0; i + 1 < value->data.size(); i += 2) {
    units.push_back(static_cast<char16_t>(value->data[i] | (value->data[i + 1] << 8)));
  }
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  return core::utf16_to_utf8_lossy(units);
}

}  // namespace

std::string build_telemetry_identity(std::string_view version, std::string_view os,
                                     const std::optional<std::string>& machine,
                                     const std::optional<std::string>& user,
                                     const IdentityInput& input) {
  std::optional<std::string> mic = input.mic_name;
  // An empty mic name serialises as null, like an absent one.
  if (mic && mic->empty()) mic.reset();
  Fields fields = {std::string(version), std::string(os), machine, user, mic, input.softphone_name};
  while (true) {
    std::string value = serialise(fields, input);
    // A reference, so halve cuts the stored field and the next pass reserialises the shorter text.
    std::string& longest = *fields[longest_field(fields)];
    // Only an incarnation text far beyond a UUID leaves nothing to cut.
    if (value.size() <= kIdentityValueLimit || longest.empty()) return value;
    halve(longest);
  }
}

std::string collect_telemetry_identity(const IdentityInput& input) {
  // The environment is read afresh on each call; only the Windows version is cached.
  return build_telemetry_identity(core::kProductVersion, windows_version(),
                                  first_env_value("COMPUTERNAME", "HOSTNAME"),
                                  first_env_value("USERNAME", "USER"), input);
}

std::string read_windows_version() {
  const auto key = platform::RegistryKey::open(platform::RegistryHive::LocalMachine,
                                               kCurrentVersionKey, platform::kKeyRead);
  // "windows" is the fallback both when the key is missing and when it has none of the three
  // strings.
  if (!key) return "windows";
  std::vector<std::string> parts;
  if (auto product = registry_text(*key, "ProductName")) parts.push_back(*product);
  if (auto display = registry_text(*key, "DisplayVersion")) parts.push_back(*display);
  if (auto build = registry_text(*key, "CurrentBuild")) parts.push_back("build " + *build);
  if (parts.empty()) return "windows";
  std::string text = parts.front();
  // The present parts are joined by single spaces, so a missing DisplayVersion leaves no gap.
  for (std::size_t i = 1; i < parts.size(); ++i) text += " " + parts[i];
  return text;
}

const std::string& windows_version() {
  // A function-local static is initialised once, even under concurrent first calls, so the
  // registry is read only on first use.
  static const std::string text = read_windows_version();
  return text;
}

}  // namespace zarn::host::server_socket
