#pragma once

// Test helpers: simulated endpoints with scripted packets, for the capture tests.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/clock.hpp"

#include "audio/convert.hpp"
#include "audio/delivery.hpp"
#include "core/byte_order.hpp"
#include "platform/api/core_audio.hpp"
#include "platform/sim/core_audio.hpp"

namespace zarn::audio::testing {

using platform::sim::SimEndpoint;
using platform::sim::SimPacket;

// How a queue ends: the text of every event after its chunks, each followed by a space,
// then "closed", or "open" when the queue has not closed within `bound` (real time).
inline std::string queue_ending(AudioEventQueue::Receiver& events,
                                std::chrono::nanoseconds bound = std::chrono::seconds(5)) {
  std::string text;
  for (;;) {
    auto received = events.recv_until(runtime::SteadyClock::now() + bound);
    if (received.status == runtime::RecvStatus::TimedOut) return text + "open";
    if (!received.item) return text + "closed";
    if (received.item->as_chunk() == nullptr) text += debug_text(*received.item) + " ";
  }
}

// `frames` x `channels` little-endian 16-bit samples, all `value`.
inline std::vector<std::uint8_t> pcm16_bytes(std::uint32_t frames, std::int16_t value,
                                             std::uint16_t channels = 1) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(std::size_t{frames} * channels * 2);
  for (std::size_t i = 0; i < std::size_t{frames} * channels; ++i) {
    core::append_le16(bytes, static_cast<std::uint16_t>(value));
  }
  return bytes;
}

// `count` mono 16-bit packets of `frames` each, one every `period` from `first_at`;
// packet i holds samples of value `first_value + i`. Positions follow on by default.
inline std::vector<SimPacket> pcm16_packets(std::size_t count, std::uint32_t frames,
                                            std::chrono::nanoseconds period,
                                            std::chrono::nanoseconds first_at = {},
                                            std::int16_t first_value = 1) {
  std::vector<SimPacket> packets;
  for (std::size_t i = 0; i < count; ++i) {
    SimPacket packet;
    packet.at = first_at + period * static_cast<std::int64_t>(i);
    packet.frames = frames;
    packet.data = pcm16_bytes(frames, static_cast<std::int16_t>(first_value + i));
    packets.push_back(std::move(packet));
  }
  return packets;
}

// 16 kHz mono 16-bit PCM: the format of the converted streams.
inline platform::WaveFormatBytes pcm16k_mono() {
  return platform::wave_format(platform::kWaveFormatPcm, 1, core::kPipelineSampleRate, 16);
}

// 48 kHz stereo float, as an extensible format: a typical mix format.
inline platform::WaveFormatBytes float48k_stereo() {
  return platform::sim::extensible_format(2, 48000, 32, 32, platform::kSubFormatIeeeFloat);
}

// The default communications capture endpoint.
inline SimEndpoint microphone(std::vector<SimPacket> packets = {},
                              platform::WaveFormatBytes mix_format = pcm16k_mono()) {
  SimEndpoint endpoint;
  endpoint.id = "{0.0.1.00000000}.{mic-1}";
  endpoint.name = "Headset Microphone";
  endpoint.flow = platform::DataFlow::Capture;
  endpoint.default_console = true;
  endpoint.default_communications = true;
  endpoint.mix_format = std::move(mix_format);
  endpoint.packets = std::move(packets);
  return endpoint;
}

// The default render endpoint, for loopback.
inline SimEndpoint speakers(std::vector<SimPacket> packets = {},
                            platform::WaveFormatBytes mix_format = pcm16k_mono()) {
  SimEndpoint endpoint = microphone(std::move(packets), std::move(mix_format));
  endpoint.id = "{0.0.0.00000000}.{speakers-1}";
  endpoint.name = "Speakers";
  endpoint.flow = platform::DataFlow::Render;
  return endpoint;
}

}  // namespace zarn::audio::testing
