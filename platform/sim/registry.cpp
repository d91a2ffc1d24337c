/*
 * Simulates opening registry keys and querying their values from the hives of the current
 * simulated machine. Opening only checks that the key exists and keeps the hive and path. Each
 * query looks the machine up again and gives not-found when the hive, key or value is absent. Both
 * calls let sim::enter_call inject an error before the machine is read.
 */
#include "platform/api/registry.hpp"
#include "platform/api/pimpl.hpp"

#include <cctype>
#include <string>

#include "platform/sim/machine.hpp"

namespace zarn::platform {
namespace {

constexpr std::uint32_t kErrorNotFound = 2;  // ERROR_FILE_NOT_FOUND

const sim::SimRegistryHive* find_hive(const sim::Machine& machine, RegistryHive hive) {
  const auto found = machine.registry.find(hive);
  return found == machine.registry.end() ? nullptr : &found->second;
}

// Each byte goes through std::tolower as unsigned char, so bytes above 127 never reach tolower as
// negative values.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// A key exists when it is listed or when a listed key lies below it.
bool key_exists(const sim::SimRegistryHive& hive, std::string_view path) {
  // An empty path names the hive itself and always exists.
  if (path.empty() || hive.contains(path)) return true;
  const std::string prefix = std::string(path) + "\\";
  // With only "Software\\Zarn\\Audio" listed, "Software\\Zarn" exists: the first key at or after
  // "Software\\Zarn\\" is that one, and it starts with the prefix.
  const auto next = hive.lower_bound(prefix);  // the first key at or after the prefix
  return next != hive.end() && starts_with_ignoring_case(next->first, prefix);
}

}  // namespace

// An open key holds only its hive and path, so each query sees the machine as it is at query time.
struct RegistryKey::Impl {
  RegistryHive hive;
  std::string path;
};

ZARN_DEFINE_PLATFORM_HANDLE(RegistryKey);

std::expected<RegistryKey, OsError> RegistryKey::open(RegistryHive hive, std::string_view path,
                                                      std::uint32_t /*access*/) {
  if (auto injected = sim::enter_call(sim::Call::RegOpenKey)) return std::unexpected(*injected);
  const auto machine = sim::machine();
  const auto* keys = find_hive(*machine, hive);
  if (keys == nullptr || !key_exists(*keys, path)) {
    return std::unexpected(OsError{kErrorNotFound});
  }
  return RegistryKey(std::make_unique<Impl>(Impl{hive, std::string(path)}));
}

std::expected<RegistryValue, OsError> RegistryKey::query(std::string_view value_name) const {
  if (auto injected = sim::enter_call(sim::Call::RegQueryValue)) return std::unexpected(*injected);
  const auto machine = sim::machine();
  const auto* keys = find_hive(*machine, impl_->hive);
  if (keys == nullptr) return std::unexpected(OsError{kErrorNotFound});
  // Only a listed key has values; a key that exists only through keys below it gives not-found
  // here.
  const auto key = keys->find(impl_->path);
  if (key == keys->end()) return std::unexpected(OsError{kErrorNotFound});
  const auto value = key->second.find(value_name);
  if (value == key->second.end()) return std::unexpected(OsError{kErrorNotFound});
  // A value can be given an error, which is returned in place of its data.
  if (value->second.error) return std::unexpected(OsError{*value->second.error});
  return RegistryValue{value->second.type, value->second.data};
}

}  // namespace zarn::platform
