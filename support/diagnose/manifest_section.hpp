#pragma once

// The report's "native_messaging_manifest" section: how the browser's machine-wide
// registration of the native-messaging host resolves, and whether it names this very
// executable.

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/api/registry.hpp"

namespace zarn::host::diagnose {

// Under HKEY_LOCAL_MACHINE only.
inline constexpr std::string_view kManifestRegistryKey =
    "Software\\Google\\Chrome\\NativeMessagingHosts\\com.plovast.tavrel";
inline constexpr std::string_view kManifestPathMissing = "manifest path is missing";
// Only a regular file of at most this size is read as the manifest (a real one is a few
// hundred bytes): a FIFO would block the report for good, a device never end.
inline constexpr std::size_t kMaxManifestBytes = 1'048'576;
inline constexpr std::string_view kManifestTooLarge = "manifest file exceeds 1 MiB";
inline constexpr std::string_view kManifestIsFolder = "manifest path names a folder, not a file";
inline constexpr std::string_view kManifestIsPipe =
    "manifest path names a pipe, not a regular file";
inline constexpr std::string_view kManifestIsDevice =
    "manifest path names a device, not a regular file";
inline constexpr std::string_view kManifestIsNotRegular = "manifest path names no regular file";

// A registry string value as text, unexpanded: REG_SZ and REG_EXPAND_SZ decoded with
// unpaired surrogates replaced and trailing NULs dropped, REG_MULTI_SZ's strings joined
// with newlines; any other type is the OS error 222.
[[nodiscard]] core::Result<std::string> registry_string(const platform::RegistryValue& value);

// The section for a registered manifest path and the running executable's path, step
// by step: members set so far stay when a step fails, with "error" added.
nlohmann::json check_native_messaging_manifest(std::string_view manifest_path,
                                               std::string_view exe_path);

// Looks the registration up; {"error", "resolves": false} when it cannot be.
nlohmann::json report_native_messaging_host();

}  // namespace zarn::host::diagnose
