/*
 * Reads the machine name from COMPUTERNAME and the Windows build number through the audio capture
 * module, giving "unknown" or no value when they cannot be read.
 */
#include "support/support_zip/bundle_inputs.hpp"

#include "audio/capture/process_loopback.hpp"
#include "platform/api/env.hpp"

namespace zarn::host::support_zip {

std::string bundle_machine_name() {
  return platform::env_text("COMPUTERNAME").value_or("unknown");
}

std::optional<std::string> windows_build_text() {
  const std::optional<std::uint32_t> build = audio::windows_build_number();
  if (!build) return std::nullopt;
  return std::to_string(*build);
}

}  // namespace zarn::host::support_zip
