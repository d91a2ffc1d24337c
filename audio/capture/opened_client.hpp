#pragma once

// What a capture thread works with: the options its source gives it, the client its
// opener hands it, and the report of a started stream.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "audio/convert.hpp"
#include "platform/api/core_audio.hpp"

namespace zarn::audio {

// Given by whoever creates the source: the microphone gets 2 s and 2 s, the loopback
// sources neither.
struct CaptureOptions {
  // A device-position jump of at least this much ends the stream as invalidated.
  std::optional<std::chrono::nanoseconds> invalidation_threshold;
  // This long without a packet ends the stream as invalidated.
  std::optional<std::chrono::nanoseconds> idle_timeout;
};

// An audio client that an opener has initialised, ready for its capture thread. Exactly
// one of `stream_event` and `poll_interval` is present. Used and released on the thread
// that opened it.
struct OpenedClient {
  // Auto-reset event registered with SetEventHandle: the stream is event-driven. Declared
  // before the client so that the client is released first.
  std::optional<platform::Event> stream_event;
  std::string endpoint_id;
  std::string name;
  SampleLayout layout;  // of the data the client delivers
  // The rate the device position counter is expected to run at.
  std::uint32_t position_rate = 0;
  // The engine converts to the requested format.
  bool autoconvert = false;
  // The stream is read on a timer instead of an event.
  std::optional<std::chrono::nanoseconds> poll_interval;
  platform::AudioClient client;
};

// The report of a started stream, copied from its OpenedClient.
struct CaptureInfo {
  std::string endpoint_id;
  std::string name;
  SampleLayout layout;
  std::uint32_t position_rate = 0;
  bool autoconvert = false;

  friend bool operator==(const CaptureInfo&, const CaptureInfo&) = default;
};

inline CaptureInfo capture_info(const OpenedClient& client) {
  return CaptureInfo{client.endpoint_id, client.name, client.layout, client.position_rate,
                     client.autoconvert};
}

}  // namespace zarn::audio
