#pragma once

// Finding and naming an audio endpoint: the device lookups that the capture openers use.
// None of these initialises COM; the calling thread must have done so.

#include <optional>
#include <string>

#include "core/error.hpp"
#include "platform/api/core_audio.hpp"

namespace zarn::audio {

// The multimedia device enumerator; failure context "create IMMDeviceEnumerator".
[[nodiscard]] core::Result<platform::DeviceEnumerator> create_device_enumerator();

// The device with `endpoint_id` (failure context "IMMDeviceEnumerator::GetDevice(<id>)"),
// or without one the default endpoint of `flow` for the communications role (failure
// context "GetDefaultAudioEndpoint(eCommunications)").
[[nodiscard]] core::Result<platform::AudioDevice> get_endpoint_device(
    const platform::DeviceEnumerator& enumerator, const std::optional<std::string>& endpoint_id,
    platform::DataFlow flow);

// The device's id text; failure context "IMMDevice::GetId". An id that is not valid
// UTF-16 (or a null one) is the empty text.
[[nodiscard]] core::Result<std::string> endpoint_id_text(const platform::AudioDevice& device);

// The device's friendly name; empty when it cannot be read or is not valid UTF-16.
std::string endpoint_friendly_name(const platform::AudioDevice& device);

// A text read from the platform: strict UTF-16 to UTF-8; invalid or absent gives "".
std::string platform_text(const std::optional<std::u16string>& text);

}  // namespace zarn::audio
