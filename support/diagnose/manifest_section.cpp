/*
 * Builds the native-messaging section of the report. It reads the registry default value that
 * names the manifest and decodes it to text. It then reads, parses and checks the manifest file
 * step by step, comparing the executable the manifest names with the running one after both paths
 * are resolved to their final form. A failing step ends the check and adds an "error" string
 * beside the members already set.
 */
#include "support/diagnose/manifest_section.hpp"

#include <span>

#include "core/config_text.hpp"
#include "core/json_value.hpp"
#include "core/path_text.hpp"
#include "core/text.hpp"
#include "platform/api/file.hpp"
#include "platform/api/file_identity.hpp"
#include "platform/api/process.hpp"

namespace zarn::host::diagnose {
namespace {

std::string utf16le_text(std::span<const std::uint8_t> bytes) {
  std::u16string text;
  text.reserve(bytes.size() / 2);
  // Each byte pair is a little-endian code unit, and the i + 1 bound drops an odd trailing byte,
  // so {0x61, 0x00, 0x62} yields just "a". Trailing NUL units are removed next, so a stored
  // terminator never reaches the text.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return core::utf16_to_utf8_lossy(text);
}

std::string os_text(platform::OsError error) {
  return platform::to_error(error).message();
}

// A value of the strict reader's document model as a report value (keys sorted).
nlohmann::json to_report_value(const core::JsonValue& value) {
  switch (value.kind()) {
    case core::JsonKind::Null:
      return nullptr;
    case core::JsonKind::Bool:
      return *value.as_bool();
    case core::JsonKind::Number: {
      // A number beyond a double's range has no report form: null, as it would print.
      nlohmann::json number = nlohmann::json::parse(value.as_number()->text(), nullptr, false);
      // With exceptions off, parse returns a discarded value on failure instead of throwing.
      return number.is_discarded() ? nlohmann::json(nullptr) : number;
    }
    case core::JsonKind::String:
      return *value.as_string();
    case core::JsonKind::Array: {
      nlohmann::json array = nlohmann::json::array();
      for (const core::JsonValue& element : *value.as_array()) {
        array.push_back(to_report_value(element));
      }
      return array;
    }
    case core::JsonKind::Object: {
      nlohmann::json object = nlohmann::json::object();
      for (const core::JsonMember& member : *value.as_object()) {
        // A repeated key keeps its first value, as JsonValue::find reads it.
        if (!object.contains(member.key)) object[member.key] = to_report_value(member.value);
      }
      return object;
    }
  }
  // Reached only for a kind the switch does not list.
  return nullptr;
}

// The manifest step's failure text for a refused read.
std::string read_failure_text(const platform::ReadFileError& error) {
  using Reason = platform::ReadFileError::Reason;
  using Kind = platform::SpecialFileKind;
  switch (error.reason) {
    case Reason::System:
      return os_text(error.error);
    case Reason::TooLarge:
      return std::string(kManifestTooLarge);
    case Reason::NotRegular:
      break;
  }
  // Only a NotRegular refusal reaches this switch. Its kind picks the more specific text, and
  // Other falls through to the generic one.
  switch (error.kind) {
    case Kind::Folder:
      return std::string(kManifestIsFolder);
    case Kind::Pipe:
      return std::string(kManifestIsPipe);
    case Kind::Device:
      return std::string(kManifestIsDevice);
    case Kind::Other:
      break;
  }
  return std::string(kManifestIsNotRegular);
}

// Takes the section by value, so callers move it in and get it back with "error" added.
nlohmann::json failed(nlohmann::json section, std::string error) {
  section["error"] = std::move(error);
  return section;
}

}  // namespace

core::Result<std::string> registry_string(const platform::RegistryValue& value) {
  switch (value.type) {
    case platform::kRegSz:
    case platform::kRegExpandSz:
      return utf16le_text(value.data);
    case platform::kRegMultiSz: {
      std::string joined;
      // The pieces are joined with newlines, so the list "a", "b" becomes "a\nb".
      for (const std::string& piece : core::decode_multi_string(value.data)) {
        if (!joined.empty()) joined += '\n';
        joined += piece;
      }
      return joined;
    }
    default:
      // Any non-string type, DWORD or binary included, is refused with the bad-file-type OS error.
      return std::unexpected(platform::to_error({platform::kErrorBadFileType}));
  }
}

nlohmann::json check_native_messaging_manifest(std::string_view manifest_path,
                                               std::string_view exe_path) {
  const std::filesystem::path manifest = core::path_from_text(manifest_path);
  // Every member starts at its failure value, so an early return still reports the full set of
  // keys.
  nlohmann::json section = nlohmann::json::object();
  section["manifest_path"] = std::string(manifest_path);
  // "exists" comes from its own check, so a folder, pipe or device reports false, while the read
  // below gives the reason it was refused.
  section["exists"] = platform::is_regular_file(manifest);
  section["parses"] = false;
  section["path_matches_executable"] = false;
  section["allowed_origins"] = nullptr;
  section["resolves"] = false;

  auto bytes = platform::read_regular_file(manifest, kMaxManifestBytes);
  if (!bytes) return failed(std::move(section), read_failure_text(bytes.error()));
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto parsed = core::parse_json(text);
  if (!parsed) return failed(std::move(section), parsed.error().to_error().message());
  section["parses"] = true;
  // Copied whatever its type, an array, a string or anything else, whenever the member is present.
  if (const core::JsonValue* origins = parsed->find("allowed_origins")) {
    section["allowed_origins"] = to_report_value(*origins);
  }

  const core::JsonValue* path = parsed->find("path");
  if (path == nullptr || path->as_string() == nullptr) {
    return failed(std::move(section), std::string(kManifestPathMissing));
  }
  // Joining with an absolute path replaces the manifest's folder, so an absolute "path" stands as
  // given and a relative one is taken from the manifest's folder.
  const std::filesystem::path registered =
      manifest.parent_path() / core::path_from_text(*path->as_string());
  // Set before resolving, so a missing executable still shows which path was tried.
  section["executable_path"] = core::path_text(registered);

  auto registered_final = platform::final_path(registered);
  if (!registered_final) return failed(std::move(section), os_text(registered_final.error()));
  auto running_final = platform::final_path(core::path_from_text(exe_path));
  if (!running_final) return failed(std::move(section), os_text(running_final.error()));
  // Both sides are compared after final_path, so a link to the same file matches while an
  // identical copy elsewhere does not.
  const bool matches = *registered_final == *running_final;
  section["path_matches_executable"] = matches;
  section["resolves"] = matches;
  return section;
}

nlohmann::json report_native_messaging_host() {
  auto unresolved = [](std::string error) {
    return nlohmann::json{{"error", std::move(error)}, {"resolves", false}};
  };
  auto key = platform::RegistryKey::open(platform::RegistryHive::LocalMachine, kManifestRegistryKey,
                                         platform::kKeyRead);
  if (!key) return unresolved(os_text(key.error()));
  // The empty name queries the key's default value.
  auto value = key->query("");
  if (!value) return unresolved(os_text(value.error()));
  core::Result<std::string> manifest_path = registry_string(*value);
  if (!manifest_path) return unresolved(manifest_path.error().message());
  auto exe = platform::current_exe_path();
  if (!exe) return unresolved(os_text(exe.error()));
  return check_native_messaging_manifest(*manifest_path, core::path_text(*exe));
}

}  // namespace zarn::host::diagnose
