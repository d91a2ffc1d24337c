/*
 * Opens the machine-wide key for reading, queries one value and decodes it only when it is a
 * multi-string; every failure becomes a RegistryReadFailure.
 */
#include "config/tavrel_registry.hpp"

#include "core/config_text.hpp"
#include "platform/api/os_error.hpp"
#include "platform/api/registry.hpp"

namespace zarn::host {

std::expected<std::vector<std::string>, RegistryReadFailure> read_tavrel_multi_string(
    std::string_view value_name) {
  using platform::RegistryKey;
  auto key = RegistryKey::open(platform::RegistryHive::LocalMachine, kTavrelRegistryKey,
                               platform::kKeyRead);
  // Any failure to open the key, not only its absence, sets key_missing.
  if (!key) return std::unexpected(RegistryReadFailure{true, platform::to_error(key.error())});
  auto value = key->query(value_name);
  if (!value) return std::unexpected(RegistryReadFailure{false, platform::to_error(value.error())});
  // A value of another type is never decoded.
  if (value->type != platform::kRegMultiSz) {
    return std::unexpected(
        RegistryReadFailure{false, platform::to_error({platform::kErrorBadFileType})});
  }
  return core::decode_multi_string(value->data);
}

}  // namespace zarn::host
