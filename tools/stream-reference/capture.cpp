/*
 * Runs one capture device on its own thread and feeds a ChunkRing with fixed-size chunks of 16 kHz
 * samples. start_device starts the thread and blocks until it reports whether COM entry, opening,
 * the capture client and Start succeeded; after a success the thread keeps reading until the stop
 * event. Device waits on the stop and stream events, drains every ready packet and converts it. It
 * then reblocks the samples into chunks stamped with device position, QPC stamp and capture time,
 * publishing each full chunk and waking the session. A failure after start ends the whole process.
 */
#include "tools/stream-reference/capture.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "audio/capture/capture_loop.hpp"
#include "audio/capture/com_scope.hpp"
#include "audio/convert.hpp"
#include "audio/packet_clock.hpp"

namespace zarn::reference {
namespace {

// std::_Exit skips destructors and atexit handlers and need not flush streams, so stderr is
// flushed first to keep the message.
[[noreturn]] void fail(const char* name, const char* what) {
  std::fprintf(stderr, "stream-reference: %s: %s failed\n", name, what);
  std::fflush(stderr);
  std::_Exit(1);
}

class Device {
 public:
  Device(const DeviceSpec& spec, const audio::OpenedClient& client,
         platform::CaptureClient& capture, ChunkRing& chunks, const Wake& session)
      : spec_(spec),
        client_(client),
        capture_(capture),
        converter_(client.layout),
        packet_clock_(client.layout, client.position_rate, spec.options.invalidation_threshold),
        chunks_(chunks),
        session_(session) {
    converted_.reserve(audio::kChunkSamples);
  }

  // Waits as the capture loop does: the stop event first, then the stream's event (or
  // the poll interval of a client without one).
  void run(const platform::Event& stop) {
    const std::uint32_t timeout_ms = audio::capture_wait_timeout_ms(client_, spec_.options);
    // Stop sits at index 0, so when both events are signalled the wait reports stop and the loop
    // ends without another drain.
    std::array<const platform::Event*, 2> handles{&stop, nullptr};
    std::size_t count = 1;
    if (client_.stream_event) handles[count++] = &*client_.stream_event;
    const std::span<const platform::Event* const> waited(handles.data(), count);
    for (;;) {
      const std::uint32_t woken = platform::wait_for_multiple_objects(waited, timeout_ms);
      if (woken == platform::kWaitObject0) return;
      // Index 1 is the stream event, and a timeout also drains, which is how a client without an
      // event is polled; any other result ends the process.
      if (woken != platform::kWaitTimeout && woken != platform::kWaitObject0 + 1) {
        fail(spec_.thread_name.c_str(), "WaitForMultipleObjects");
      }
      drain();
    }
  }

 private:
  // Every packet the client has ready.
  void drain() {
    for (;;) {
      const auto size = capture_.get_next_packet_size();
      if (!size) fail(spec_.thread_name.c_str(), "GetNextPacketSize");
      // No frames pending ends this drain; the next wake brings more.
      if (*size == 0) return;
      const auto packet = capture_.get_buffer();
      if (!packet) fail(spec_.thread_name.c_str(), "GetBuffer");
      // A packet with the empty-buffer status is neither processed nor released, and the drain
      // stops there.
      if (packet->status == platform::kAudclntSBufferEmpty) return;
      on_packet(*packet);
      // The frames are released only after on_packet has copied them into converted_ and the
      // chunks.
      if (capture_.release_buffer(packet->frames).failed()) {
        fail(spec_.thread_name.c_str(), "ReleaseBuffer");
      }
    }
  }

  void on_packet(const platform::CapturePacket& packet) {
    const bool discontinuity = (packet.flags & platform::kBufferFlagsDataDiscontinuity) != 0;
    const bool silent = (packet.flags & platform::kBufferFlagsSilent) != 0;
    (void)packet_clock_.on_packet(packet.device_position, packet.frames, discontinuity);
    converted_.clear();
    // A silent or data-less packet still yields packet.frames worth of converted silence, so chunk
    // positions and stamps keep pace with the device.
    if (packet.data == nullptr || silent) {
      audio::convert_silence(converter_, packet.frames, converted_);
    } else {
      // Raw length in bytes, e.g. 480 frames at 8 bytes per frame give 3840 bytes.
      const std::size_t bytes = std::size_t{packet.frames} * client_.layout.bytes_per_frame();
      audio::convert_packet(converter_, std::span(packet.data, bytes), converted_);
    }
    std::optional<runtime::Instant> captured_at;
    // A packet flagged with a timestamp error gets no capture time, so chunks opened from it carry
    // none.
    if ((packet.flags & platform::kBufferFlagsTimestampError) == 0) {
      const runtime::Instant now = platform::audio_clock().now();
      captured_at =
          audio::packet_capture_time(now, platform::query_performance_counter(),
                                     platform::query_performance_frequency(), packet.qpc_position);
    }
    // The QPC position is unsigned; a value above the int64 maximum is clamped to it.
    const auto stamp = static_cast<std::int64_t>(
        std::min<std::uint64_t>(packet.qpc_position, std::numeric_limits<std::int64_t>::max()));
    take(converted_, stamp, captured_at);
  }

  // Fills chunks in place, stamped as the capture loop's reblocker stamps them.
  void take(std::span<const std::int16_t> samples, std::int64_t stamp_100ns,
            std::optional<runtime::Instant> captured_at) {
    std::size_t taken = 0;
    while (taken < samples.size()) {
      // A new chunk opens at the sample where the previous one filled, so its stamps are offset by
      // `taken` samples into this packet.
      if (fill_ == 0) open_chunk(stamp_100ns, captured_at, taken);
      // Copies at most the chunk's remaining room; one packet may finish a chunk, fill others, and
      // leave the last partly filled for the next packet.
      const std::size_t count = std::min(audio::kChunkSamples - fill_, samples.size() - taken);
      std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(taken), count,
                  open_->samples.begin() + static_cast<std::ptrdiff_t>(fill_));
      fill_ += count;
      taken += count;
      if (fill_ == audio::kChunkSamples) close_chunk();
    }
  }

  void open_chunk(std::int64_t stamp_100ns, std::optional<runtime::Instant> captured_at,
                  std::size_t offset) {
    // A session that has not taken the ring's chunks loses this one (the ring counts it).
    open_ = chunks_.write_slot();
    // With no free slot, the samples go into dropped_, a scratch chunk, so the copy loop needs no
    // special case.
    if (open_ == nullptr) open_ = &dropped_;
    // Positions keep counting through dropped chunks, so a loss shows as a jump in the published
    // positions.
    open_->device_position = chunk_position_;
    open_->stamp_100ns =
        stamp_100ns + static_cast<std::int64_t>(offset) * audio::kStampUnitsPerSample;
    open_->captured_at.reset();
    if (captured_at) {
      // 62.5 µs is one sample at 16 kHz: an offset of 300 samples adds 18.75 ms.
      open_->captured_at = *captured_at + std::chrono::nanoseconds(62'500) * offset;
    }
  }

  void close_chunk() {
    fill_ = 0;
    chunk_position_ += audio::kChunkSamples;
    // A dropped chunk is neither published nor announced to the session.
    if (open_ == &dropped_) return;
    chunks_.publish();
    session_.notify();
  }

  const DeviceSpec& spec_;
  const audio::OpenedClient& client_;
  platform::CaptureClient& capture_;
  audio::Converter converter_;
  audio::PacketClock packet_clock_;
  std::vector<std::int16_t> converted_;  // one packet at 16 kHz, reused
  ChunkRing& chunks_;
  const Wake& session_;
  // Position of the next chunk's first sample, counted from 0 when reading starts.
  std::uint64_t chunk_position_ = 0;  // 16 kHz samples
  // Written only between open_chunk and close_chunk, while fill_ counts the samples copied in.
  Chunk* open_ = nullptr;
  std::size_t fill_ = 0;
  Chunk dropped_{};
};

// The capture thread: COM, the device opened and started, the report, then the reads.
void capture(DeviceSpec& spec, ChunkRing& chunks, const Wake& session, const platform::Event& stop,
             std::promise<core::Result<void>>& started) {
  auto apartment = audio::ComScope::enter();
  // Each failure before Start reports its error through the promise and returns, ending the
  // thread; start_device then returns that error.
  if (!apartment) return started.set_value(std::unexpected(std::move(apartment.error())));
  auto opened = spec.open();
  if (!opened) return started.set_value(std::unexpected(std::move(opened.error())));
  auto capture = platform::require_interface(opened->client.get_capture_client(),
                                             "GetService<IAudioCaptureClient>");
  if (!capture) return started.set_value(std::unexpected(std::move(capture.error())));
  const platform::HResult result = opened->client.start();
  if (result.failed()) {
    return started.set_value(
        std::unexpected(platform::hresult_error(result, "IAudioClient::Start")));
  }
  // Success is reported only once the stream has started; this thread then stays in the read loop
  // until stop.
  started.set_value({});
  // Device keeps references to spec, the opened client and the capture client, which live at least
  // as long as run does.
  Device device(spec, *opened, *capture, chunks, session);
  device.run(stop);
}

}  // namespace

core::Result<void> start_device(DeviceSpec spec, ChunkRing& chunks, const Wake& session,
                                const platform::Event& stop) {
  std::promise<core::Result<void>> started;
  std::future<core::Result<void>> report = started.get_future();
  // The thread owns spec; chunks, session and stop are captured by reference and must outlive the
  // thread, which runs until stop is signalled.
  std::thread([spec = std::move(spec), &chunks, &session, &stop,
               started = std::move(started)]() mutable {
    // The name is cut to 15 characters, the most pthread_setname_np takes on Linux with the
    // terminating null.
    pthread_setname_np(pthread_self(), spec.thread_name.substr(0, 15).c_str());
    capture(spec, chunks, session, stop, started);
  }).detach();
  // Blocks until the thread sets the promise, on its first failure or after Start.
  return report.get();
}

}  // namespace zarn::reference
