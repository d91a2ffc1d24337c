#pragma once

// What a capture source hands the session: chunks of 16 kHz mono audio, gaps, and the
// terminal events that end a stream.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "runtime/clock.hpp"

namespace zarn::audio {

using runtime::Instant;

// One block of captured audio.
struct PcmChunk {
  // 16 kHz mono samples; the capture loop always delivers kChunkSamples
  // (audio/reblock.hpp).
  std::vector<std::int16_t> samples;
  // When the first sample was captured; absent when the device marked the timestamp
  // unreliable or the performance counter could not be read.
  std::optional<Instant> captured_at;
  // Index of the first sample on the stream's own 16 kHz timeline; gaps count too.
  std::uint64_t device_position = 0;
  // Performance-counter time of the first sample, 100-ns units.
  std::int64_t qpc_100ns = 0;
  // Every packet that contributed was marked silent by the device.
  bool silent_flag = false;

  friend bool operator==(const PcmChunk&, const PcmChunk&) = default;
};

struct AudioEvent {
  // That many 16 kHz samples are missing before the next event; the next chunk's device
  // position already counts them.
  struct Gap {
    std::uint64_t missing_samples = 0;
    friend bool operator==(const Gap&, const Gap&) = default;
  };
  // Terminal: the device or client became unusable, stalled past the idle timeout, jumped
  // past the invalidation threshold or failed a capture call.
  struct Invalidated {
    friend bool operator==(const Invalidated&, const Invalidated&) = default;
  };
  // Terminal: the stream's handle asked it to stop.
  struct Ended {
    friend bool operator==(const Ended&, const Ended&) = default;
  };

  std::variant<PcmChunk, Gap, Invalidated, Ended> value;

  static AudioEvent chunk(PcmChunk chunk) { return AudioEvent{std::move(chunk)}; }
  static AudioEvent gap(std::uint64_t missing_samples) { return AudioEvent{Gap{missing_samples}}; }
  static AudioEvent invalidated() { return AudioEvent{Invalidated{}}; }
  static AudioEvent ended() { return AudioEvent{Ended{}}; }

  bool is_terminal() const {
    return std::holds_alternative<Invalidated>(value) || std::holds_alternative<Ended>(value);
  }
  const PcmChunk* as_chunk() const { return std::get_if<PcmChunk>(&value); }
  PcmChunk* as_chunk() { return std::get_if<PcmChunk>(&value); }
  const Gap* as_gap() const { return std::get_if<Gap>(&value); }

  friend bool operator==(const AudioEvent&, const AudioEvent&) = default;
};

// "PcmChunk { samples: 1024, captured_at: Some(12.5ms), device_position: 0, qpc_100ns: 0,
// silent_flag: false }": the samples by count, the capture time since the clock's epoch.
inline std::string debug_text(const PcmChunk& chunk) {
  std::string captured_at = "None";
  if (chunk.captured_at) {
    const auto since_epoch =
        std::chrono::duration<double, std::milli>(chunk.captured_at->time_since_epoch());
    captured_at = fmt::format("Some({}ms)", since_epoch.count());
  }
  return fmt::format(
      "PcmChunk {{ samples: {}, captured_at: {}, device_position: {}, qpc_100ns: {}, "
      "silent_flag: {} }}",
      chunk.samples.size(), captured_at, chunk.device_position, chunk.qpc_100ns, chunk.silent_flag);
}

// "Chunk(PcmChunk { ... })", "Gap { missing_samples: 500 }", "Invalidated", "Ended".
inline std::string debug_text(const AudioEvent& event) {
  struct Visitor {
    std::string operator()(const PcmChunk& chunk) const {
      return "Chunk(" + debug_text(chunk) + ")";
    }
    std::string operator()(const AudioEvent::Gap& gap) const {
      return fmt::format("Gap {{ missing_samples: {} }}", gap.missing_samples);
    }
    std::string operator()(const AudioEvent::Invalidated&) const { return "Invalidated"; }
    std::string operator()(const AudioEvent::Ended&) const { return "Ended"; }
  };
  return std::visit(Visitor{}, event.value);
}

}  // namespace zarn::audio
