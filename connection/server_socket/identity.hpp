#pragma once

// The value of the "X-Zarn-Tavrel-Info" header sent with every upgrade: a compact JSON
// object with sorted keys, escaped to printable ASCII (so it is always a valid header
// value) and at most 1024 bytes long.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::host::server_socket {

// The longest header value in bytes, as the server protocol fixes it; the longest texts
// are cut until the value fits.
inline constexpr std::size_t kIdentityValueLimit = 1024;

// What the session tells about the capture being connected.
struct IdentityInput {
  std::string incarnation;
  std::optional<std::string> mic_name;  // an empty name counts as absent
  std::optional<std::string> softphone_name;
  bool softphone_found = false;
};

// The header value from the environment (machine: COMPUTERNAME, else HOSTNAME; user:
// USERNAME, else USER; a blank variable counts as unset), the Windows version text and
// the product version.
std::string collect_telemetry_identity(const IdentityInput& input);

// The header value from given texts. While the value is longer than 1024 bytes, the
// longest of version, os, machine, user, mic and softphone name (by UTF-8 length; the
// later one on a tie) is cut to half its length at a character boundary. The texts must
// be valid UTF-8.
std::string build_telemetry_identity(std::string_view version, std::string_view os,
                                     const std::optional<std::string>& machine,
                                     const std::optional<std::string>& user,
                                     const IdentityInput& input);

// "<ProductName> <DisplayVersion> build <CurrentBuild>" from the registry, leaving out
// the values that are missing or not strings; "windows" when the key cannot be opened or
// none is there. Read on first use and kept for the life of the process.
const std::string& windows_version();

// The same text, read from the registry on every call.
std::string read_windows_version();

}  // namespace zarn::host::server_socket
