#include "audio/packet_clock.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace zarn::audio {
namespace {

__extension__ using U128 = unsigned __int128;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr double kTwoTo64 = 18446744073709551616.0;

// A plausible position counter runs at 4000..400000 units per second: from half the lowest
// standard rate to about twice the highest.
constexpr double kMinPlausibleRate = 4000.0;
constexpr double kMaxPlausibleRate = 400000.0;
// A measurement within 3 % of the current rate agrees with it.
constexpr double kAgreement = 0.03;
// A refined measurement within 2 % of a standard rate snaps to it.
constexpr double kSnap = 0.02;
constexpr std::array<std::uint32_t, 13> kStandardRates = {
    8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
// With differing rates, a placement within 16 frames of the expected position is the
// rounding jitter of the conversion, not a gap.
constexpr std::uint64_t kJitterFrames = 16;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}

std::uint64_t saturate_u64(U128 value) {
  return value > kU64Max ? kU64Max : static_cast<std::uint64_t>(value);
}

// Non-negative double to u64: rounded half away from zero, saturated.
std::uint64_t round_u64(double value) {
  if (!(value > 0.0)) return 0;
  const double rounded = std::round(value);
  return rounded >= kTwoTo64 ? kU64Max : static_cast<std::uint64_t>(rounded);
}

std::optional<std::uint64_t> frames_for(std::uint32_t rate,
                                        std::optional<std::chrono::nanoseconds> threshold) {
  if (!threshold) return std::nullopt;
  const double seconds = std::chrono::duration<double>(*threshold).count();
  const double frames = std::floor(static_cast<double>(rate) * seconds);
  if (!(frames > 0.0)) return 0;
  return frames >= kTwoTo64 ? kU64Max : static_cast<std::uint64_t>(frames);
}

// The standard rate nearest to `measured` (the lower one on a tie) when within 2 % of
// it, else the measurement rounded and clamped to 32 bits.
std::uint32_t snap_rate(double measured) {
  std::uint32_t nearest = kStandardRates.front();
  double best = std::abs(nearest - measured);
  for (const std::uint32_t rate : kStandardRates) {
    const double distance = std::abs(rate - measured);
    if (distance < best) {
      best = distance;
      nearest = rate;
    }
  }
  if (best <= kSnap * nearest) return nearest;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(round_u64(measured), std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::string debug_text(const PacketVerdict& verdict) {
  struct Visitor {
    std::string operator()(const PacketVerdict::InOrder&) const { return "InOrder"; }
    std::string operator()(const PacketVerdict::Gap& gap) const {
      return fmt::format("Gap {{ missing_frames: {}, missing_16k: {} }}", gap.missing_frames,
                         gap.missing_16k);
    }
    std::string operator()(const PacketVerdict::Jump& jump) const {
      return fmt::format("Jump {{ missing_frames: {} }}", jump.missing_frames);
    }
  };
  return std::visit(Visitor{}, verdict.value);
}

PacketClock::PacketClock(SampleLayout layout, std::uint32_t position_rate,
                         std::optional<std::chrono::nanoseconds> threshold)
    : layout_(layout),
      threshold_(frames_for(layout.rate, threshold)),
      configured_rate_(std::max<std::uint32_t>(position_rate, 1)),
      current_rate_(configured_rate_) {}

std::optional<RateReport> PacketClock::take_rate_report() {
  std::optional<RateReport> report;
  report.swap(report_);
  return report;
}

void PacketClock::push_history(Delta entry) {
  if (history_size_ == kHistory) {
    history_[history_head_] = entry;  // replaces the oldest
    history_head_ = (history_head_ + 1) % kHistory;
  } else {
    history_[(history_head_ + history_size_) % kHistory] = entry;
    ++history_size_;
  }
}

const PacketClock::Delta& PacketClock::history_at(std::size_t index) const {
  return history_[(history_head_ + index) % kHistory];
}

std::uint64_t PacketClock::to_stream_frames(std::uint64_t units) const {
  if (current_rate_ == layout_.rate) return units;
  const U128 scaled = static_cast<U128>(units) * layout_.rate + current_rate_ / 2;
  return saturate_u64(scaled / current_rate_);
}

PacketVerdict PacketClock::missing_verdict(std::uint64_t missing) const {
  if (threshold_ && missing >= *threshold_) return {PacketVerdict::Jump{missing}};
  std::uint64_t missing_16k = missing;
  if (layout_.rate != core::kPipelineSampleRate) {
    missing_16k =
        saturate_u64(static_cast<U128>(missing) * core::kPipelineSampleRate) / layout_.rate;
  }
  return {PacketVerdict::Gap{missing, missing_16k}};
}

void PacketClock::measure(const Packet& previous) {
  std::array<double, kHistory> ratios{};
  for (std::size_t k = 0; k < kHistory; ++k) {
    const Delta& entry = history_at(k);
    ratios[k] = static_cast<double>(entry.delta) / static_cast<double>(entry.frames);
  }
  std::array<double, kHistory> sorted = ratios;
  const auto middle = sorted.begin() + (kHistory - 1) / 2;
  std::nth_element(sorted.begin(), middle, sorted.end());
  const double median = *middle;
  const double stream_rate = layout_.rate;
  const double measured = median * stream_rate;

  if (measured < kMinPlausibleRate || measured > kMaxPlausibleRate) {
    if (!implausible_reported_) {
      implausible_reported_ = true;
      report_ =
          RateReport{RateReport::Implausible{configured_rate_, current_rate_, round_u64(measured)}};
    }
    return;
  }
  if (std::abs(measured - current_rate_) <= kAgreement * current_rate_) return;

  // Refine over the deltas near the median, weighting each by its frame count.
  U128 delta_sum = 0;
  U128 frame_sum = 0;
  for (std::size_t k = 0; k < kHistory; ++k) {
    if (std::abs(ratios[k] / median - 1.0) <= kAgreement) {
      delta_sum += history_at(k).delta;
      frame_sum += history_at(k).frames;
    }
  }
  // The median itself is always in the set, so frame_sum is not 0.
  const double refined =
      static_cast<double>(delta_sum) / static_cast<double>(frame_sum) * stream_rate;
  const std::uint32_t rate = snap_rate(refined);
  if (rate == current_rate_) return;

  report_ =
      RateReport{RateReport::Adopted{configured_rate_, current_rate_, rate, round_u64(refined)}};
  if (locked_) {
    // Re-anchor on the previous packet so that positions before the change keep the
    // placement they had under the old rate.
    anchor_position_ = previous.position;
    anchor_offset_ = expected_ >= previous.frames ? expected_ - previous.frames : 0;
  }
  current_rate_ = rate;
  history_head_ = 0;
  history_size_ = 0;
}

PacketVerdict PacketClock::place_locked(std::uint64_t position, std::uint32_t frames) {
  const std::uint64_t units = position >= anchor_position_ ? position - anchor_position_ : 0;
  std::uint64_t start = 0;
  if (current_rate_ == layout_.rate) {
    start = saturating_add(anchor_offset_, units);
  } else {
    start = saturating_add(anchor_offset_, to_stream_frames(units));
    const std::uint64_t distance = start > expected_ ? start - expected_ : expected_ - start;
    if (distance <= kJitterFrames) start = expected_;
  }
  const std::uint64_t old_expected = expected_;
  expected_ = saturating_add(start, frames);
  if (start <= old_expected) return {PacketVerdict::InOrder{}};  // overlaps are not reported
  return missing_verdict(start - old_expected);
}

PacketVerdict PacketClock::on_packet(std::uint64_t device_position, std::uint32_t frames,
                                     bool discontinuity) {
  const std::optional<Packet> previous = previous_;
  previous_ = Packet{device_position, frames};

  if (!previous) {
    anchor_position_ = device_position;
    anchor_offset_ = 0;
    expected_ = frames;
    return {PacketVerdict::InOrder{}};
  }
  if (device_position < previous->position) {
    // The counter went backwards: re-anchor here, silently.
    anchor_position_ = device_position;
    anchor_offset_ = expected_;
    expected_ = saturating_add(expected_, frames);
    return {PacketVerdict::InOrder{}};
  }

  const std::uint64_t delta = device_position - previous->position;
  if (previous->frames != 0 && !discontinuity && delta != 0) {
    push_history(Delta{delta, previous->frames});
  }

  if (history_size_ == kHistory) {
    measure(*previous);
    locked_ = true;  // a full history always ends the learning phase
    return place_locked(device_position, frames);
  }
  if (locked_) return place_locked(device_position, frames);

  // Learning phase: placed by frame count; never a gap, but a jump still counts.
  const std::uint64_t covered = to_stream_frames(delta);
  const std::uint64_t missing = covered > previous->frames ? covered - previous->frames : 0;
  if (threshold_ && missing >= *threshold_) return {PacketVerdict::Jump{missing}};
  expected_ = saturating_add(expected_, frames);
  return {PacketVerdict::InOrder{}};
}

}  // namespace zarn::audio
