#pragma once

// The packet clock: checks each capture packet's device position against the positions
// seen so far. It learns how fast the device's position counter really runs (devices may
// count in another unit than the stream's frames) and decides whether a packet follows
// on, leaves a gap, or jumps so far that the stream must be given up.
//
// Learning phase: until the history holds 50 position deltas, packets are placed by frame
// count and no gap is reported. The first full history locks the clock (adopting a
// measured rate when it disagrees with the reported one by more than 3 %); from then on
// packets are placed by their device positions. Owned and used by one capture thread.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "audio/convert.hpp"

namespace zarn::audio {

// What the clock learned about the position rate; the capture loop logs it.
struct RateReport {
  // The measured rate disagreed with the current one and replaced it.
  struct Adopted {
    std::uint32_t configured = 0;
    std::uint32_t previous = 0;
    std::uint32_t adopted = 0;
    std::uint64_t measured = 0;  // the refined measurement, rounded
    friend bool operator==(const Adopted&, const Adopted&) = default;
  };
  // The measured rate is outside 4000..400000 per second; nothing changed.
  struct Implausible {
    std::uint32_t configured = 0;
    std::uint32_t current = 0;
    std::uint64_t measured = 0;  // the median measurement, rounded
    friend bool operator==(const Implausible&, const Implausible&) = default;
  };
  std::variant<Adopted, Implausible> value;
  friend bool operator==(const RateReport&, const RateReport&) = default;
};

// The clock's decision on one packet.
struct PacketVerdict {
  struct InOrder {
    friend bool operator==(const InOrder&, const InOrder&) = default;
  };
  // Samples are missing before this packet.
  struct Gap {
    std::uint64_t missing_frames = 0;  // stream frames
    std::uint64_t missing_16k = 0;     // the same span in 16 kHz samples
    friend bool operator==(const Gap&, const Gap&) = default;
  };
  // The position jumped at least the invalidation threshold: give the stream up.
  struct Jump {
    std::uint64_t missing_frames = 0;
    friend bool operator==(const Jump&, const Jump&) = default;
  };
  std::variant<InOrder, Gap, Jump> value;
  friend bool operator==(const PacketVerdict&, const PacketVerdict&) = default;
};

std::string debug_text(const PacketVerdict& verdict);

class PacketClock {
 public:
  // How many position deltas a measurement needs.
  static constexpr std::size_t kHistory = 50;

  // `position_rate`: the rate the opened client reported (raised to 1 if 0).
  // `threshold`: the invalidation threshold; absent means no packet is ever a jump.
  PacketClock(SampleLayout layout, std::uint32_t position_rate,
              std::optional<std::chrono::nanoseconds> threshold);

  // `device_position` as GetBuffer reports it, `frames` the packet's frame count,
  // `discontinuity` the packet's data-discontinuity flag. May leave a rate report.
  PacketVerdict on_packet(std::uint64_t device_position, std::uint32_t frames, bool discontinuity);

  // The pending rate report, if any, which is cleared.
  std::optional<RateReport> take_rate_report();

  std::uint32_t position_rate() const { return current_rate_; }
  bool locked() const { return locked_; }
  // Where the next packet should start, in stream frames.
  std::uint64_t expected_position() const { return expected_; }
  std::optional<std::uint64_t> threshold_frames() const { return threshold_; }

 private:
  struct Packet {
    std::uint64_t position = 0;
    std::uint32_t frames = 0;
  };
  struct Delta {
    std::uint64_t delta = 0;
    std::uint32_t frames = 0;
  };

  // Measures the position rate over the full history; may adopt a new rate (clearing the
  // history) or leave a report.
  void measure(const Packet& previous);
  void push_history(Delta entry);
  const Delta& history_at(std::size_t index) const;  // 0 is the oldest
  // Device-position units to stream frames at the current rate (halves round up).
  std::uint64_t to_stream_frames(std::uint64_t units) const;
  PacketVerdict place_locked(std::uint64_t position, std::uint32_t frames);
  PacketVerdict missing_verdict(std::uint64_t missing) const;

  SampleLayout layout_;
  std::optional<std::uint64_t> threshold_;
  std::optional<Packet> previous_;
  std::array<Delta, kHistory> history_{};
  std::size_t history_head_ = 0;  // index of the oldest entry
  std::size_t history_size_ = 0;
  std::optional<RateReport> report_;
  std::uint64_t anchor_position_ = 0;
  std::uint64_t anchor_offset_ = 0;
  std::uint64_t expected_ = 0;
  std::uint32_t configured_rate_;
  std::uint32_t current_rate_;
  bool locked_ = false;
  bool implausible_reported_ = false;
};

}  // namespace zarn::audio
