/*
 * Wraps the enumerator and device calls with failure contexts through require_interface, and turns
 * the platform's UTF-16 strings into UTF-8, mapping bad or absent text to empty.
 */
#include "audio/capture/device.hpp"

#include "core/text.hpp"

namespace zarn::audio {

std::string platform_text(const std::optional<std::u16string>& text) {
  if (!text) return {};
  // The conversion is strict, and value_or makes invalid UTF-16 indistinguishable from an absent
  // text.
  return core::utf16_to_utf8(*text).value_or(std::string());
}

core::Result<platform::DeviceEnumerator> create_device_enumerator() {
  return platform::require_interface(platform::create_device_enumerator(),
                                     "create IMMDeviceEnumerator");
}

core::Result<platform::AudioDevice> get_endpoint_device(
    const platform::DeviceEnumerator& enumerator, const std::optional<std::string>& endpoint_id,
    platform::DataFlow flow) {
  // A given id takes precedence, and flow is then unused; the id is also placed in the failure
  // context.
  if (endpoint_id) {
    return platform::require_interface(enumerator.get_device(core::utf8_to_utf16(*endpoint_id)),
                                       "IMMDeviceEnumerator::GetDevice(" + *endpoint_id + ")");
  }
  return platform::require_interface(
      enumerator.get_default_audio_endpoint(flow, platform::DeviceRole::Communications),
      "GetDefaultAudioEndpoint(eCommunications)");
}

core::Result<std::string> endpoint_id_text(const platform::AudioDevice& device) {
  auto id = device.get_id();
  // Only a failed GetId is an error; an id that fails to convert still succeeds as empty text.
  if (!id) return std::unexpected(platform::hresult_error(id.error(), "IMMDevice::GetId"));
  return platform_text(*id);
}

std::string endpoint_friendly_name(const platform::AudioDevice& device) {
  return platform_text(device.friendly_name());
}

}  // namespace zarn::audio
