/*
 * run_capture_loop waits on the stop event and, when the client has one, its stream event, using a
 * timeout taken from the poll interval or the idle timeout. Each wake-up either stops the loop or
 * drains ready packets through CaptureLoop. For every packet, CaptureLoop feeds the device
 * position to PacketClock, converts the samples to 16 kHz, reblocks them into fixed chunks,
 * releases the buffer and then delivers the queued events. Every exit except the throw returns a
 * terminal event, unless delivery reports that the consumer is gone, in which case it returns
 * none.
 */
#include "audio/capture/capture_loop.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "audio/convert.hpp"
#include "audio/duration_text.hpp"
#include "audio/packet_clock.hpp"
#include "audio/reblock.hpp"
#include "core/log.hpp"

namespace zarn::audio {
namespace {

constexpr auto kTarget = "tavrel_audio::windows::stream";

// packet_capture_time compares a nanosecond count with time_since_epoch().count(), which is only
// valid while the clock ticks in nanoseconds.
static_assert(std::is_same_v<runtime::Instant::duration, std::chrono::nanoseconds>);

// How the loop ends: with its terminal event, or with none when the consumer has gone.
struct Finish {
  // A Finish with no terminal means the consumer is gone. An absent Finish from drain or on_packet
  // means the loop goes on.
  std::optional<AudioEvent> terminal;
};

class CaptureLoop {
 public:
  CaptureLoop(const OpenedClient& client, platform::CaptureClient& capture,
              const CaptureOptions& options, Delivery& delivery, const runtime::Clock& clock)
      : client_(client),
        capture_(capture),
        options_(options),
        delivery_(delivery),
        clock_(clock),
        packet_clock_(client.layout, client.position_rate, options.invalidation_threshold),
        converter_(client.layout),
        reblocker_(kChunkSamples),
        last_packet_(clock.now()) {}

  // Reads packets until the client has none ready. Nothing when the loop goes back to
  // its wait.
  std::optional<Finish> drain() {
    // Keeps reading until the client reports no packet or a packet ends the loop, so one wake-up
    // can empty a backlog of several packets.
    for (;;) {
      auto size = capture_.get_next_packet_size();
      if (!size) {
        return Finish{
            classify_capture_error(platform::hresult_error(size.error()), "GetNextPacketSize")};
      }
      if (*size == 0) return on_no_packet();
      auto packet = capture_.get_buffer();
      if (!packet) {
        return Finish{classify_capture_error(platform::hresult_error(packet.error()), "GetBuffer")};
      }
      // No packet after all: there is no buffer to release.
      if (packet->status == platform::kAudclntSBufferEmpty) return on_no_packet();
      if (auto finish = on_packet(*packet)) return finish;
    }
  }

  // The stop event: the open chunk goes out padded with silence, then `Ended`.
  Finish on_stop() {
    // flush pads the open chunk and queues it; deliver_all sends it before Ended.
    reblocker_.flush(queued_);
    delivery_.deliver_all(queued_);
    return Finish{AudioEvent::ended()};
  }

 private:
  std::optional<Finish> on_no_packet() {
    // Without an idle timeout an empty client never ends the loop. last_packet_ starts at
    // construction, so the first idle span counts from the start of the loop.
    if (!options_.idle_timeout) return std::nullopt;
    const runtime::Duration idle = clock_.now() - last_packet_;
    if (idle < *options_.idle_timeout) return std::nullopt;
    ZARN_WARN(kTarget, "no packets past the idle timeout; re-bind",
              display("idle", duration_debug_text(idle)));
    // The audio already captured goes out before Invalidated, just as it does on stop.
    reblocker_.flush(queued_);
    delivery_.deliver_all(queued_);
    return Finish{AudioEvent::invalidated()};
  }

  std::optional<Finish> on_packet(const platform::CapturePacket& packet) {
    // Set before anything else, so any packet, even one that ends the loop, resets the idle clock.
    last_packet_ = clock_.now();
    const bool discontinuity = (packet.flags & platform::kBufferFlagsDataDiscontinuity) != 0;
    const bool silent = (packet.flags & platform::kBufferFlagsSilent) != 0;
    const bool timestamp_error = (packet.flags & platform::kBufferFlagsTimestampError) != 0;
    if (timestamp_error) ZARN_DEBUG(kTarget, "packet carries TIMESTAMP_ERROR; QPC unreliable");

    const PacketVerdict verdict =
        packet_clock_.on_packet(packet.device_position, packet.frames, discontinuity);
    if (auto report = packet_clock_.take_rate_report()) log_rate_report(*report);

    if (const auto* jump = std::get_if<PacketVerdict::Jump>(&verdict.value)) {
      ZARN_WARN(kTarget, "device clock jumped past the invalidation threshold; re-bind",
                display("missing", jump->missing_frames), display("rate", client_.layout.rate),
                display("position_rate", packet_clock_.position_rate()));
      (void)capture_.release_buffer(packet.frames);
      reblocker_.flush(queued_);
      delivery_.deliver_all(queued_);
      return Finish{AudioEvent::invalidated()};
    }
    if (const auto* gap = std::get_if<PacketVerdict::Gap>(&verdict.value)) {
      ZARN_DEBUG(kTarget, "device clock gap", display("missing", gap->missing_frames),
                 display("discontinuity", discontinuity),
                 display("position_rate", packet_clock_.position_rate()));
      // The gap's silence is queued ahead of this packet's samples, so the next chunk's device
      // position already counts the missing samples.
      reblocker_.gap(gap->missing_16k, queued_);
    } else if (discontinuity) {
      ZARN_DEBUG(kTarget, "DATA_DISCONTINUITY without a position jump");
    }

    converted_.clear();
    // A silent packet or one with no data becomes the same number of frames of silence, which
    // keeps the timeline aligned.
    if (packet.data == nullptr || silent) {
      convert_silence(converter_, packet.frames, converted_);
    } else {
      // Example: 480 frames at 4 bytes per frame read 1920 bytes from data.
      const std::size_t bytes = std::size_t{packet.frames} * client_.layout.bytes_per_frame();
      convert_packet(converter_, std::span<const std::uint8_t>(packet.data, bytes), converted_);
    }

    std::optional<runtime::Instant> captured_at;
    if (!timestamp_error) {
      const runtime::Instant now = clock_.now();
      const auto counter = platform::query_performance_counter();
      const auto frequency = platform::query_performance_frequency();
      captured_at = packet_capture_time(now, counter, frequency, packet.qpc_position);
    }
    // Clamps the unsigned performance-counter stamp into int64_t, so a value above its maximum
    // becomes that maximum instead of wrapping negative.
    const auto stamp = static_cast<std::int64_t>(
        std::min<std::uint64_t>(packet.qpc_position, std::numeric_limits<std::int64_t>::max()));
    reblocker_.push(converted_, stamp, silent, captured_at, queued_);

    // The buffer is released before delivery. If the release fails, this packet's queued events
    // are dropped and the loop ends Invalidated.
    const platform::HResult released = capture_.release_buffer(packet.frames);
    if (released.failed()) {
      queued_.clear();
      return Finish{classify_capture_error(platform::hresult_error(released), "ReleaseBuffer")};
    }
    for (AudioEvent& event : queued_) {
      // A refused delivery means the consumer is gone: the rest is discarded and the loop ends
      // with no terminal event.
      if (!delivery_.deliver_event(std::move(event))) {
        queued_.clear();
        return Finish{std::nullopt};
      }
    }
    queued_.clear();
    return std::nullopt;
  }

  void log_rate_report(const RateReport& report) const {
    if (const auto* adopted = std::get_if<RateReport::Adopted>(&report.value)) {
      ZARN_WARN(kTarget,
                "device position rate disagrees with the reported rate; adopting the measured one",
                display("endpoint", client_.endpoint_id),
                display("configured", adopted->configured), display("previous", adopted->previous),
                display("measured", adopted->measured), display("adopted", adopted->adopted));
    } else if (const auto* odd = std::get_if<RateReport::Implausible>(&report.value)) {
      ZARN_WARN(kTarget, "device position rate measured implausible; keeping the reported rate",
                display("endpoint", client_.endpoint_id), display("configured", odd->configured),
                display("current", odd->current), display("measured", odd->measured));
    }
  }

  const OpenedClient& client_;
  platform::CaptureClient& capture_;
  const CaptureOptions& options_;
  Delivery& delivery_;
  const runtime::Clock& clock_;
  PacketClock packet_clock_;
  Converter converter_;
  Reblocker reblocker_;
  std::vector<AudioEvent> queued_;       // emitted, not yet delivered
  std::vector<std::int16_t> converted_;  // one packet at 16 kHz, reused
  runtime::Instant last_packet_;
};

// Truncates to whole milliseconds: 1.9 ms gives 1, while 0.5 ms and negative durations give 0.
// Long durations stop just short of kInfinite.
std::uint32_t milliseconds_of(std::chrono::nanoseconds duration) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  if (millis <= 0) return 0;
  // The largest finite timeout; kInfinite itself would mean "no timeout".
  constexpr std::int64_t kLongest = platform::kInfinite - 1;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(millis, kLongest));
}

}  // namespace

std::uint32_t capture_wait_timeout_ms(const OpenedClient& client, const CaptureOptions& options) {
  // The poll interval wins over the idle timeout. With neither, the wait has no timeout.
  if (client.poll_interval) return milliseconds_of(*client.poll_interval);
  if (options.idle_timeout) return milliseconds_of(*options.idle_timeout);
  return platform::kInfinite;
}

std::optional<runtime::Instant> packet_capture_time(runtime::Instant now,
                                                    std::optional<std::int64_t> counter,
                                                    std::optional<std::int64_t> frequency,
                                                    std::uint64_t packet_qpc_100ns) {
  // Without both readings, or with a frequency of zero or less, there is no time to give.
  if (!counter || !frequency || *frequency <= 0) return std::nullopt;
  const __int128 now_100ns =
      static_cast<__int128>(*counter) * platform::kHundredNanosecondsPerSecond / *frequency;
  // A packet stamped later than the current counter gets age 0, so captured_at equals now instead
  // of a time in the future.
  const __int128 age_100ns = std::max<__int128>(now_100ns - packet_qpc_100ns, 0);
  // The age saturates at the largest duration the clock can hold.
  constexpr __int128 kMaxNanos = std::numeric_limits<std::int64_t>::max();
  // age_100ns times 100 is in nanoseconds. The 128-bit product cannot overflow before the clamp.
  const auto age_ns = static_cast<std::int64_t>(std::min<__int128>(age_100ns * 100, kMaxNanos));
  // The result must not fall before the clock's epoch.
  if (age_ns > now.time_since_epoch().count()) return std::nullopt;
  return now - std::chrono::nanoseconds(age_ns);
}

// Every error becomes Invalidated; only the log level depends on whether the device was
// invalidated.
AudioEvent classify_capture_error(const core::Error& error, std::string_view what) {
  if (platform::has_hresult(error, platform::kAudclntEDeviceInvalidated)) {
    ZARN_WARN(kTarget, "AUDCLNT_E_DEVICE_INVALIDATED", display("what", what));
  } else {
    ZARN_ERROR(kTarget, "capture call failed; treating as invalidated", display("what", what),
               display("error", error));
  }
  return AudioEvent::invalidated();
}

std::optional<AudioEvent> run_capture_loop(const OpenedClient& client,
                                           platform::CaptureClient& capture,
                                           const platform::Event& stop_event,
                                           const CaptureOptions& options, Delivery& delivery,
                                           const runtime::Clock& clock) {
  // No opener produces such a layout (parsing the mix format refuses it).
  if (client.layout.rate == 0 || client.layout.channels == 0) {
    throw std::logic_error("degenerate layout");
  }
  CaptureLoop loop(client, capture, options, delivery, clock);
  const std::uint32_t timeout_ms = capture_wait_timeout_ms(client, options);
  std::vector<const platform::Event*> handles{&stop_event};
  if (client.stream_event) handles.push_back(&*client.stream_event);
  // The stream event, when present, sits at index 1 after the stop event, so this value only means
  // something when there are two handles.
  const std::uint32_t stream_signalled = platform::kWaitObject0 + 1;

  for (;;) {
    const std::uint32_t woken = platform::wait_for_multiple_objects(handles, timeout_ms);
    if (woken == platform::kWaitObject0) return loop.on_stop().terminal;
    // A timeout also drains. That serves a polling client with no stream event and lets
    // on_no_packet check the idle timeout.
    if (woken == platform::kWaitTimeout || (handles.size() > 1 && woken == stream_signalled)) {
      if (auto finish = loop.drain()) return std::move(finish->terminal);
      continue;
    }
    // Any other result from the wait ends the stream as Invalidated, without delivering what is
    // queued.
    ZARN_ERROR(kTarget, "WaitForMultipleObjects failed", display("code", woken));
    return AudioEvent::invalidated();
  }
}

}  // namespace zarn::audio
