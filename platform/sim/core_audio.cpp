#include "platform/sim/core_audio.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "core/byte_order.hpp"
#include "core/text.hpp"
#include "platform/api/core_audio.hpp"
#include "platform/api/pimpl.hpp"
#include "platform/sim/core_audio_world.hpp"
#include "platform/sim/machine.hpp"

namespace zarn::platform {
namespace sim {

using runtime::Instant;

Globals& globals() {
  static Globals* const instance = new Globals;
  return *instance;
}

thread_local ThreadApartment apartment;

HResult ApartmentOwner::check() const {
  if (!apartment.initialized()) return kCoENotInitialized;
  if (std::this_thread::get_id() == thread) return kSOk;
  if (multithreaded && apartment.in_multithreaded()) return kSOk;
  return kRpcEWrongThread;
}

namespace {

// The machine file's world as changes have left it; `base` is the machine's world now.
std::shared_ptr<const SimAudio> machine_world_locked(const Globals& g,
                                                     const std::shared_ptr<const SimAudio>& base) {
  return g.machine_world && g.machine_world_base == base ? g.machine_world : base;
}

// Set once a change has made a machine world of its own (saves a lock per call until then).
std::atomic<bool> machine_world_changed = false;

}  // namespace

std::shared_ptr<const SimAudio> current_world() {
  Globals& g = globals();
  {
    std::lock_guard lock(g.mutex);
    if (g.world) return g.world;
  }
  auto base = machine()->audio;
  if (!machine_world_changed.load()) return base;
  std::lock_guard lock(g.mutex);
  return machine_world_locked(g, base);
}

bool virtual_time(const std::shared_ptr<const SimAudio>& world) {
  return world && !world->real_time;
}

const runtime::Clock& clock_of(const std::shared_ptr<const SimAudio>& world) {
  if (virtual_time(world)) return virtual_clock();
  return runtime::SystemClock::instance();
}

std::vector<SimSound> sounds_heard(const SimAudio& world, const SimEndpoint& endpoint) {
  std::vector<SimSound> sounds;
  const auto add = [&](const SimSound& sound) {
    if (!std::holds_alternative<std::monostate>(sound)) sounds.push_back(sound);
  };
  add(endpoint.plays);
  if (endpoint.flow != DataFlow::Render) return sounds;
  for (const SimProcess& process : world.processes) {
    const bool has_session =
        std::any_of(world.sessions.begin(), world.sessions.end(), [&](const SimSession& session) {
          return session.pid == process.pid && session.endpoint_id == endpoint.id &&
                 session.state != kAudioSessionStateExpired;
        });
    if (has_session) add(process.plays);
  }
  return sounds;
}

std::uint64_t LiveStream::first_frame(std::uint64_t packet, std::uint32_t rate) {
  constexpr auto kPacketsPerSecond = std::chrono::seconds(1) / kRealTimePeriod;
  return packet * rate / kPacketsPerSecond;
}

std::uint64_t LiveStream::ready_count(runtime::Instant now) const {
  if (!base) return 0;
  const runtime::Instant until = stopped_at.value_or(now);
  if (until <= *base) return 0;
  return static_cast<std::uint64_t>((until - *base) / kRealTimePeriod);
}

SimStream::~SimStream() {
  if (!live || !event || !started) return;
  Globals& g = globals();
  std::lock_guard lock(g.mutex);
  event->periodic.reset();
}

bool change_world(const std::function<void(SimAudio&)>& change) {
  Globals& g = globals();
  const auto base = machine()->audio;  // read before the lock: machine() takes its own
  std::lock_guard lock(g.mutex);
  if (g.world) {
    auto changed = std::make_shared<SimAudio>(*g.world);
    change(*changed);
    g.world = std::move(changed);
    return true;
  }
  if (!base) return false;
  auto changed = std::make_shared<SimAudio>(*machine_world_locked(g, base));
  change(*changed);
  g.machine_world = std::move(changed);
  g.machine_world_base = base;
  machine_world_changed.store(true);
  return true;
}

void invalidate_streams(std::string_view endpoint_id) {
  Globals& g = globals();
  // Released after the lock: a stream whose owner lets go meanwhile is destroyed with the
  // last of these references, and its destructor takes the lock.
  std::vector<std::shared_ptr<SimStream>> alive;
  {
    std::lock_guard lock(g.mutex);
    for (const auto& entry : g.streams) {
      if (auto stream = entry.lock()) alive.push_back(std::move(stream));
    }
    for (const auto& stream : alive) {
      if (stream->process != nullptr || stream->endpoint->id != endpoint_id) continue;
      stream->removed.store(true);
      if (stream->event) stream->event->signalled = true;
    }
  }
  g.changed.notify_all();
}

std::optional<HResult> injected(Call call) {
  if (auto error = enter_call(call)) return HResult{error->code};
  Globals& g = globals();
  if (g.later_fault_count.load() == 0) return std::nullopt;
  std::lock_guard lock(g.mutex);
  std::optional<HResult> fired;
  for (auto it = g.later_faults.begin(); it != g.later_faults.end();) {
    if (it->call == call && --it->countdown == 0) {
      if (!fired) fired = HResult{it->code};
      it = g.later_faults.erase(it);
      --g.later_fault_count;
    } else {
      ++it;
    }
  }
  return fired;
}

void signal_event(const Event& event) {
  Globals& g = globals();
  {
    std::lock_guard lock(g.mutex);
    event.impl().state->signalled = true;
  }
  g.changed.notify_all();
}

void run_on_notification_thread(const std::function<void()>& work) {
  std::thread thread([&work] {
    ++apartment.multithreaded;
    work();
    --apartment.multithreaded;
  });
  thread.join();
}

namespace {

// Whether the engine could run a stream in this format when converting for the client.
bool convertible_format(const WaveFormatBytes& format) {
  const std::uint16_t tag = core::read_le16(format, kWaveFormatTagAt);
  const std::uint16_t channels = core::read_le16(format, kWaveFormatChannelsAt);
  const std::uint32_t rate = core::read_le32(format, kWaveFormatRateAt);
  const std::uint16_t block_align = core::read_le16(format, kWaveFormatBlockAlignAt);
  const std::uint16_t bits = core::read_le16(format, kWaveFormatBitsAt);
  if (tag != kWaveFormatPcm && tag != kWaveFormatIeeeFloat && tag != kWaveFormatExtensible) {
    return false;
  }
  return channels > 0 && rate > 0 && bits % 8 == 0 && bits > 0 &&
         block_align == channels * (bits / 8);
}

// Whether a format is 32-bit float mono, plain or extensible.
bool float_mono_format(const WaveFormatBytes& format) {
  const std::uint16_t tag = core::read_le16(format, kWaveFormatTagAt);
  bool is_float = tag == kWaveFormatIeeeFloat;
  if (tag == kWaveFormatExtensible &&
      format.size() >= kWaveFormatExSize + kWaveFormatExtensibleExtra) {
    is_float = std::equal(kSubFormatIeeeFloat.begin(), kSubFormatIeeeFloat.end(),
                          format.begin() + kWaveFormatSubFormatAt);
  }
  return is_float && core::read_le16(format, kWaveFormatChannelsAt) == 1 &&
         core::read_le16(format, kWaveFormatBitsAt) == 32 &&
         core::read_le16(format, kWaveFormatBlockAlignAt) == 4;
}

// Process loopback takes float mono at one of the process's rates, as a loopback with
// event callbacks.
HResult process_loopback_format_result(const SimProcess& process, std::uint32_t stream_flags,
                                       const WaveFormatBytes& format) {
  constexpr std::uint32_t kRequired = kStreamFlagsLoopback | kStreamFlagsEventCallback;
  if ((stream_flags & kRequired) != kRequired) return kEInvalidArg;
  if (!float_mono_format(format)) return kAudclntEUnsupportedFormat;
  const std::uint32_t rate = core::read_le32(format, kWaveFormatRateAt);
  const auto& rates = process.accepted_rates;
  if (std::find(rates.begin(), rates.end(), rate) == rates.end()) {
    return kAudclntEUnsupportedFormat;
  }
  return kSOk;
}

void signal_locked(EventState& state) {
  state.signalled = true;
}

// Moves every schedule entry that is due into the signalled state.
void fire_due_locked(EventState& state, Instant now) {
  const auto due = std::remove_if(state.schedule.begin(), state.schedule.end(),
                                  [&](Instant at) { return at <= now; });
  if (due != state.schedule.end()) {
    state.schedule.erase(due, state.schedule.end());
    signal_locked(state);
  }
  if (state.periodic && state.periodic->next <= now) {
    auto& periodic = *state.periodic;
    periodic.next += ((now - periodic.next) / periodic.period + 1) * periodic.period;
    signal_locked(state);
  }
}

// The earliest instant at which the event becomes signalled by itself.
std::optional<Instant> next_wake_up_locked(const EventState& state) {
  std::optional<Instant> earliest;
  for (const Instant at : state.schedule) {
    if (!earliest || at < *earliest) earliest = at;
  }
  if (state.periodic && (!earliest || state.periodic->next < *earliest)) {
    earliest = state.periodic->next;
  }
  return earliest;
}

// A real-time stream's packets: drops the oldest unread ones that no longer fit in the
// stream's buffer (at least two packets), marking the next one.
void catch_up(SimStream& s) {
  LiveStream& live = *s.live;
  if (s.held) return;
  const std::uint64_t ready = live.ready_count(s.clock->now());
  const auto period_100ns = std::chrono::duration_cast<
      std::chrono::duration<std::int64_t, std::ratio<1, kHundredNanosecondsPerSecond>>>(
      kRealTimePeriod);
  const auto capacity = static_cast<std::uint64_t>(
      std::max<std::int64_t>(2, s.buffer_duration / period_100ns.count()));
  if (ready > live.next_packet + capacity) {
    live.next_packet = ready - capacity;
    live.discontinuity = true;
  }
}

// The frames of a real-time stream's next packet, 0 when it is not ready.
std::uint32_t live_next_frames(SimStream& s) {
  catch_up(s);
  const LiveStream& live = *s.live;
  if (live.next_packet >= live.ready_count(s.clock->now())) return 0;
  return static_cast<std::uint32_t>(LiveStream::first_frame(live.next_packet + 1, s.rate) -
                                    LiveStream::first_frame(live.next_packet, s.rate));
}

CapturePacket live_get_buffer(SimStream& s) {
  const std::uint32_t frames = live_next_frames(s);
  if (frames == 0) return CapturePacket{.status = kAudclntSBufferEmpty};
  LiveStream& live = *s.live;
  s.held = true;
  live.held_frames = frames;
  s.held_position = LiveStream::first_frame(live.next_packet, s.rate);
  s.buffer.assign(static_cast<std::size_t>(frames) * s.block_align, 0);
  if (live.renderer) live.renderer->render(s.held_position, frames, s.buffer);
  CapturePacket out;
  out.data = s.buffer.data();
  out.frames = frames;
  out.flags = live.discontinuity ? kBufferFlagsDataDiscontinuity : 0;
  out.device_position = LiveStream::first_frame(live.next_packet, s.device_rate);
  out.qpc_position =
      qpc_at(*live.base + kRealTimePeriod * static_cast<std::int64_t>(live.next_packet));
  return out;
}

HResult live_release_buffer(SimStream& s, std::uint32_t frames) {
  LiveStream& live = *s.live;
  if (frames != 0 && frames != live.held_frames) return kAudclntEInvalidSize;
  s.held = false;
  if (frames != 0) {
    ++live.next_packet;
    live.discontinuity = false;
  }
  return kSOk;
}

// Starts (or restarts) a real-time stream: packets ready when it stopped stay ready, the
// next one is ready a period from now.
void live_start(SimStream& s) {
  LiveStream& live = *s.live;
  const Instant now = s.clock->now();
  const std::uint64_t ready = live.ready_count(now);
  live.base = now - kRealTimePeriod * static_cast<std::int64_t>(ready);
  live.stopped_at.reset();
  if (s.process != nullptr && s.process->delivers_for) {
    live.stopped_at = runtime::saturating_add(now, *s.process->delivers_for);
  }
  if (!s.event) return;
  Globals& g = globals();
  {
    std::lock_guard lock(g.mutex);
    s.event->periodic = EventState::Periodic{now + kRealTimePeriod, kRealTimePeriod};
  }
  g.changed.notify_all();
}

void live_stop(SimStream& s) {
  s.live->stopped_at = s.clock->now();
  if (!s.event) return;
  Globals& g = globals();
  std::lock_guard lock(g.mutex);
  s.event->periodic.reset();
}

}  // namespace

}  // namespace sim

// --- Platform objects ---------------------------------------------------------------------

ZARN_DEFINE_PLATFORM_HANDLE(Event);

ZARN_DEFINE_PLATFORM_HANDLE(CaptureClient);

ZARN_DEFINE_PLATFORM_HANDLE(AudioClient);

ZARN_DEFINE_PLATFORM_HANDLE(AudioDevice);

ZARN_DEFINE_PLATFORM_HANDLE(DeviceEnumerator);

namespace sim {

// --- Test API ----------------------------------------------------------------------------

runtime::ManualClock& virtual_clock() {
  static runtime::ManualClock* const clock = new runtime::ManualClock();
  return *clock;
}

std::uint64_t qpc_at(Instant instant) {
  const auto units = std::chrono::duration_cast<
      std::chrono::duration<std::int64_t, std::ratio<1, kHundredNanosecondsPerSecond>>>(
      instant.time_since_epoch());
  return units.count() < 0 ? 0 : static_cast<std::uint64_t>(units.count());
}

ScopedAudio::ScopedAudio(SimAudio audio) {
  Globals& g = globals();
  std::lock_guard lock(g.mutex);
  previous_ = std::move(g.world);
  g.world = std::make_shared<const SimAudio>(std::move(audio));
  g.initializes.clear();
  g.registration_records.clear();
}

ScopedAudio::~ScopedAudio() {
  Globals& g = globals();
  WorldRegistrations dropped;  // released after the lock: handlers' destructors may call in
  std::lock_guard lock(g.mutex);
  g.world = std::move(previous_);
  g.later_faults.clear();
  g.later_fault_count.store(0);
  dropped = std::exchange(g.registrations, {});
}

void fail_nth(Call call, std::uint32_t nth, std::uint32_t code) {
  if (nth == 0) return;
  Globals& g = globals();
  std::lock_guard lock(g.mutex);
  g.later_faults.push_back(Globals::LaterFault{call, nth, code});
  ++g.later_fault_count;
}

runtime::ManualClock& ScopedAudio::clock() const {
  return virtual_clock();
}

void schedule_set_event(const Event& event, Instant at) {
  Globals& g = globals();
  {
    std::lock_guard lock(g.mutex);
    event.impl().state->schedule.push_back(at);
  }
  g.changed.notify_all();
}

std::vector<InitializeRecord> recorded_initializes() {
  Globals& g = globals();
  std::lock_guard lock(g.mutex);
  return g.initializes;
}

void clear_recorded_initializes() {
  Globals& g = globals();
  std::lock_guard lock(g.mutex);
  g.initializes.clear();
}

std::int64_t com_initializations_outstanding() {
  Globals& g = globals();
  std::lock_guard lock(g.mutex);
  return g.com_outstanding;
}

std::int64_t com_unbalanced_uninitializations() {
  Globals& g = globals();
  std::lock_guard lock(g.mutex);
  return g.com_unbalanced;
}

ScopedSingleThreadedApartment::ScopedSingleThreadedApartment() {
  ++apartment.single_threaded;
}

ScopedSingleThreadedApartment::~ScopedSingleThreadedApartment() {
  --apartment.single_threaded;
}

WaveFormatBytes extensible_format(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                                  std::uint16_t valid_bits,
                                  std::span<const std::uint8_t, 16> sub_format,
                                  std::uint16_t extra_size) {
  WaveFormatBytes bytes = wave_format(kWaveFormatExtensible, channels, rate, bits);
  core::write_le16(bytes, kWaveFormatExtraSizeAt, extra_size);
  // The whole extension is built, then cut to (or padded out to) `extra_size`.
  bytes.resize(kWaveFormatExSize + kWaveFormatExtensibleExtra, 0);
  core::write_le16(bytes, kWaveFormatValidBitsAt, valid_bits);
  // SPEAKER_FRONT_CENTER, or SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT.
  core::write_le32(bytes, kWaveFormatChannelMaskAt, channels == 1 ? 0x4u : 0x3u);
  std::copy(sub_format.begin(), sub_format.end(), bytes.begin() + kWaveFormatSubFormatAt);
  bytes.resize(kWaveFormatExSize + extra_size, 0);
  return bytes;
}

}  // namespace sim

// --- COM apartment --------------------------------------------------------------------------

HResult co_initialize_multithreaded() {
  sim::ThreadApartment& own = sim::apartment;
  if (auto hr = sim::injected(sim::Call::CoInitializeEx)) {
    if (*hr == kRpcEChangedMode) own.foreign = true;
    if (hr->failed()) return *hr;
  } else if (own.single_threaded > 0 || own.foreign) {
    return kRpcEChangedMode;
  }
  ++own.multithreaded;
  sim::Globals& g = sim::globals();
  std::lock_guard lock(g.mutex);
  ++g.com_outstanding;
  return own.multithreaded == 1 ? kSOk : kSFalse;
}

void co_uninitialize() {
  sim::ThreadApartment& own = sim::apartment;
  sim::Globals& g = sim::globals();
  std::lock_guard lock(g.mutex);
  if (own.multithreaded > 0) {
    --own.multithreaded;
    --g.com_outstanding;
  } else {
    ++g.com_unbalanced;
  }
}

// --- Events, waits and the performance counter ---------------------------------------------

std::expected<Event, OsError> create_event(bool manual_reset, bool initially_signalled) {
  if (auto hr = sim::injected(sim::Call::CreateEvent)) return std::unexpected(OsError{hr->code});
  auto impl = std::make_unique<Event::Impl>();
  impl->state = std::make_shared<sim::EventState>();
  impl->state->manual_reset = manual_reset;
  impl->state->signalled = initially_signalled;
  return Event(std::move(impl));
}

std::expected<void, OsError> set_event(const Event& event) {
  if (auto hr = sim::injected(sim::Call::SetEvent)) return std::unexpected(OsError{hr->code});
  sim::Globals& g = sim::globals();
  {
    std::lock_guard lock(g.mutex);
    sim::signal_locked(*event.impl().state);
  }
  g.changed.notify_all();
  return {};
}

namespace {

std::uint32_t wait_on(std::span<sim::EventState* const> states, std::uint32_t timeout_ms) {
  const auto world = sim::current_world();
  const runtime::Clock& clock = sim::clock_of(world);
  const bool virtual_time = sim::virtual_time(world);
  sim::Globals& g = sim::globals();
  std::unique_lock lock(g.mutex);
  const runtime::Instant started = clock.now();
  std::optional<runtime::Instant> deadline;
  if (timeout_ms != kInfinite) {
    deadline = runtime::saturating_add(started, std::chrono::milliseconds(timeout_ms));
  }
  for (;;) {
    const runtime::Instant now = clock.now();
    for (sim::EventState* state : states) sim::fire_due_locked(*state, now);
    for (std::size_t i = 0; i < states.size(); ++i) {
      if (states[i]->signalled) {
        if (!states[i]->manual_reset) states[i]->signalled = false;
        return kWaitObject0 + static_cast<std::uint32_t>(i);
      }
    }
    if (deadline && now >= *deadline) return kWaitTimeout;
    std::optional<runtime::Instant> target = deadline;
    for (const sim::EventState* state : states) {
      const auto wake_up = sim::next_wake_up_locked(*state);
      if (wake_up && (!target || *wake_up < *target)) target = wake_up;
    }
    if (virtual_time && target) {
      lock.unlock();
      sim::virtual_clock().advance_to(*target);
      lock.lock();
    } else if (target) {
      g.changed.wait_until(lock, *target);
    } else {
      g.changed.wait(lock);
    }
  }
}

}  // namespace

std::uint32_t wait_for_multiple_objects(std::span<const Event* const> events,
                                        std::uint32_t timeout_ms) {
  if (auto hr = sim::injected(sim::Call::WaitForMultipleObjects)) return hr->code;
  if (events.empty()) return kWaitFailed;
  std::vector<sim::EventState*> states;
  states.reserve(events.size());
  for (const Event* event : events) states.push_back(event->impl().state.get());
  return wait_on(states, timeout_ms);
}

std::uint32_t wait_for_single_object(const Event& event, std::uint32_t timeout_ms) {
  if (auto hr = sim::injected(sim::Call::WaitForSingleObject)) return hr->code;
  sim::EventState* const state = event.impl().state.get();
  return wait_on(std::span<sim::EventState* const>(&state, 1), timeout_ms);
}

std::optional<std::int64_t> query_performance_counter() {
  if (sim::injected(sim::Call::QueryPerformanceCounter)) return std::nullopt;
  return static_cast<std::int64_t>(sim::qpc_at(audio_clock().now()));
}

std::optional<std::int64_t> query_performance_frequency() {
  if (sim::injected(sim::Call::QueryPerformanceFrequency)) return std::nullopt;
  return kHundredNanosecondsPerSecond;  // the simulated counter counts 100-ns units
}

const runtime::Clock& audio_clock() {
  return sim::clock_of(sim::current_world());
}

// --- Capture client -----------------------------------------------------------------------

HResultOr<std::uint32_t> CaptureClient::get_next_packet_size() {
  sim::SimStream& s = *impl_->stream;
  if (auto hr = sim::injected(sim::Call::GetNextPacketSize)) return std::unexpected(*hr);
  if (s.wrong_thread()) return std::unexpected(kRpcEWrongThread);
  if (s.invalidated()) return std::unexpected(kAudclntEDeviceInvalidated);
  if (s.live) return sim::live_next_frames(s);
  const sim::SimPacket* packet = s.ready_packet();
  return packet == nullptr ? 0u : packet->frames;
}

HResultOr<CapturePacket> CaptureClient::get_buffer() {
  sim::SimStream& s = *impl_->stream;
  if (auto hr = sim::injected(sim::Call::GetBuffer)) return std::unexpected(*hr);
  if (s.wrong_thread()) return std::unexpected(kRpcEWrongThread);
  if (s.invalidated()) return std::unexpected(kAudclntEDeviceInvalidated);
  if (s.held) return std::unexpected(kAudclntEOutOfOrder);
  if (s.live) return sim::live_get_buffer(s);
  const sim::SimPacket* packet = s.ready_packet();
  if (packet == nullptr) return CapturePacket{.status = kAudclntSBufferEmpty};
  s.held = true;
  s.held_position =
      packet->device_position.value_or(s.position_base + s.device_units(s.frames_since_base));
  const std::size_t size = static_cast<std::size_t>(packet->frames) * s.block_align;
  s.buffer.assign(size, 0);
  std::copy_n(packet->data.begin(), std::min(size, packet->data.size()), s.buffer.begin());
  CapturePacket out;
  out.data = packet->null_data ? nullptr : s.buffer.data();
  out.frames = packet->frames;
  out.flags = packet->flags;
  out.device_position = s.held_position;
  out.qpc_position = packet->qpc_position.value_or(
      sim::qpc_at(runtime::saturating_add(*s.started_at, packet->at)));
  return out;
}

HResult CaptureClient::release_buffer(std::uint32_t frames) {
  sim::SimStream& s = *impl_->stream;
  if (auto hr = sim::injected(sim::Call::ReleaseBuffer)) return *hr;
  if (s.wrong_thread()) return kRpcEWrongThread;
  if (s.invalidated()) return kAudclntEDeviceInvalidated;
  if (!s.held) return kAudclntEOutOfOrder;
  if (s.live) return sim::live_release_buffer(s, frames);
  const sim::SimPacket& packet = s.endpoint->packets[s.next_packet];
  if (frames != 0 && frames != packet.frames) return kAudclntEInvalidSize;
  s.held = false;
  if (frames != 0) {
    if (packet.device_position) {
      s.position_base = *packet.device_position;
      s.frames_since_base = 0;
    }
    s.frames_since_base += packet.frames;
    ++s.next_packet;
  }
  return kSOk;
}

// --- Audio client -------------------------------------------------------------------------

HResultOr<WaveFormatBytes> AudioClient::get_mix_format() {
  sim::SimStream& s = *impl_->stream;
  if (auto hr = sim::injected(sim::Call::GetMixFormat)) return std::unexpected(*hr);
  if (s.wrong_thread()) return std::unexpected(kRpcEWrongThread);
  if (s.process != nullptr) return std::unexpected(kENotImpl);  // process loopback has none
  return s.endpoint->mix_format;
}

HResult AudioClient::initialize_shared(std::uint32_t stream_flags,
                                       std::int64_t buffer_duration_100ns,
                                       std::int64_t periodicity_100ns,
                                       std::span<const std::uint8_t> format) {
  sim::SimStream& s = *impl_->stream;
  // What the real call reads: the head and cbSize more bytes, nothing after them.
  const auto structure = wave_format_structure(format);
  const WaveFormatBytes bytes = structure ? WaveFormatBytes(structure->begin(), structure->end())
                                          : WaveFormatBytes(format.begin(), format.end());
  const HResult result = [&] {
    if (auto hr = sim::injected(sim::Call::AudioClientInitialize)) return *hr;
    if (s.wrong_thread()) return kRpcEWrongThread;
    if (s.initialized) return kAudclntEAlreadyInitialized;
    if (s.removed.load()) return kAudclntEDeviceInvalidated;
    if (s.endpoint->open_error) return *s.endpoint->open_error;
    if (!structure) return kEInvalidArg;
    if (s.process != nullptr) {
      return sim::process_loopback_format_result(*s.process, stream_flags, bytes);
    }
    if ((stream_flags & kStreamFlagsLoopback) != 0 && s.endpoint->flow != DataFlow::Render) {
      return kAudclntEWrongEndpointType;
    }
    if ((stream_flags & kStreamFlagsAutoConvertPcm) != 0) {
      if (!s.endpoint->autoconvert) return kAudclntEUnsupportedFormat;
      if (!sim::convertible_format(bytes)) return kEInvalidArg;
    } else if (bytes != s.endpoint->mix_format) {
      return kAudclntEUnsupportedFormat;
    }
    return kSOk;
  }();
  {
    sim::Globals& g = sim::globals();
    std::lock_guard lock(g.mutex);
    g.initializes.push_back(sim::InitializeRecord{
        s.endpoint->id, stream_flags, buffer_duration_100ns, periodicity_100ns, bytes, result});
  }
  if (result.failed()) return result;
  s.initialized = true;
  s.flags = stream_flags;
  s.buffer_duration = buffer_duration_100ns;
  s.rate = core::read_le32(bytes, kWaveFormatRateAt);
  s.device_rate = s.rate;
  if (s.process == nullptr && s.endpoint->mix_format.size() >= kWaveFormatExSize) {
    s.device_rate = core::read_le32(s.endpoint->mix_format, kWaveFormatRateAt);
  }
  s.block_align = core::read_le16(bytes, kWaveFormatBlockAlignAt);
  if (s.live) {
    if (const auto layout = sim::sample_layout(bytes))
      s.live->renderer.emplace(s.live->sounds, *layout);
  }
  return result;
}

HResultOr<std::uint32_t> AudioClient::get_buffer_size() {
  sim::SimStream& s = *impl_->stream;
  if (auto hr = sim::injected(sim::Call::GetBufferSize)) return std::unexpected(*hr);
  if (s.wrong_thread()) return std::unexpected(kRpcEWrongThread);
  if (!s.initialized) return std::unexpected(kAudclntENotInitialized);
  return static_cast<std::uint32_t>(s.buffer_duration * s.rate / kHundredNanosecondsPerSecond);
}

HResult AudioClient::set_event_handle(const Event& event) {
  sim::SimStream& s = *impl_->stream;
  if (auto hr = sim::injected(sim::Call::SetEventHandle)) return *hr;
  if (s.wrong_thread()) return kRpcEWrongThread;
  if (!s.initialized) return kAudclntENotInitialized;
  if ((s.flags & kStreamFlagsEventCallback) == 0) return kAudclntEEventHandleNotExpected;
  sim::Globals& g = sim::globals();
  std::lock_guard lock(g.mutex);  // a removal of the endpoint signals it from another thread
  s.event = event.impl().state;
  return kSOk;
}

HResult AudioClient::start() {
  sim::SimStream& s = *impl_->stream;
  if (auto hr = sim::injected(sim::Call::AudioClientStart)) return *hr;
  if (s.wrong_thread()) return kRpcEWrongThread;
  if (!s.initialized) return kAudclntENotInitialized;
  if ((s.flags & kStreamFlagsEventCallback) != 0 && !s.event) return kAudclntEEventHandleNotSet;
  if (s.started) return kAudclntENotStopped;
  if (s.invalidated()) return kAudclntEDeviceInvalidated;
  s.started = true;
  if (s.live) {
    sim::live_start(s);
    if (!s.started_at) s.started_at = s.clock->now();
    return kSOk;
  }
  if (s.started_at) return kSOk;  // a restart goes on where the stream stopped
  s.started_at = s.clock->now();
  if (s.event) {
    sim::Globals& g = sim::globals();
    {
      std::lock_guard lock(g.mutex);
      for (const sim::SimPacket& packet : s.endpoint->packets) {
        s.event->schedule.push_back(runtime::saturating_add(*s.started_at, packet.at));
      }
      if (s.endpoint->invalidated_after) {
        s.event->schedule.push_back(
            runtime::saturating_add(*s.started_at, *s.endpoint->invalidated_after));
      }
    }
    g.changed.notify_all();
  }
  return kSOk;
}

HResult AudioClient::stop() {
  sim::SimStream& s = *impl_->stream;
  if (auto hr = sim::injected(sim::Call::AudioClientStop)) return *hr;
  if (s.wrong_thread()) return kRpcEWrongThread;
  if (!s.initialized) return kAudclntENotInitialized;
  if (!s.started) return kSFalse;
  if (s.endpoint != nullptr && s.endpoint->stop_takes) {
    std::this_thread::sleep_for(*s.endpoint->stop_takes);
  }
  s.started = false;
  if (s.live) sim::live_stop(s);
  return kSOk;
}

ComObject<CaptureClient> AudioClient::get_capture_client() {
  sim::SimStream& s = *impl_->stream;
  if (auto hr = sim::injected(sim::Call::GetService)) {
    if (hr->failed()) return std::unexpected(*hr);
    return std::nullopt;
  }
  if (s.wrong_thread()) return std::unexpected(kRpcEWrongThread);
  if (!s.initialized) return std::unexpected(kAudclntENotInitialized);
  auto impl = std::make_unique<CaptureClient::Impl>();
  impl->stream = impl_->stream;
  return CaptureClient(std::move(impl));
}

// --- Devices ------------------------------------------------------------------------------

HResultOr<std::optional<std::u16string>> AudioDevice::get_id() const {
  if (auto hr = sim::injected(sim::Call::DeviceGetId)) {
    if (hr->failed()) return std::unexpected(*hr);
    return std::nullopt;  // success with a null string
  }
  if (std::this_thread::get_id() != impl_->object.owner) return std::unexpected(kRpcEWrongThread);
  return core::utf8_to_utf16(impl_->endpoint->id);
}

std::optional<std::u16string> AudioDevice::friendly_name() const {
  if (std::this_thread::get_id() != impl_->object.owner) return std::nullopt;
  if (!impl_->endpoint->name) return std::nullopt;
  return core::utf8_to_utf16(*impl_->endpoint->name);
}

ComObject<AudioClient> AudioDevice::activate_audio_client() const {
  if (auto hr = sim::injected(sim::Call::ActivateAudioClient)) {
    if (hr->failed()) return std::unexpected(*hr);
    return std::nullopt;
  }
  if (std::this_thread::get_id() != impl_->object.owner) return std::unexpected(kRpcEWrongThread);
  auto stream = std::make_shared<sim::SimStream>();
  stream->world = impl_->object.world;
  stream->endpoint = impl_->endpoint;
  stream->owner = std::this_thread::get_id();
  stream->clock = impl_->object.clock;
  if (stream->world && stream->world->real_time) {
    stream->live.emplace();
    stream->live->sounds = sim::sounds_heard(*stream->world, *impl_->endpoint);
  }
  {
    sim::Globals& g = sim::globals();
    std::lock_guard lock(g.mutex);
    std::erase_if(g.streams, [](const auto& entry) { return entry.expired(); });
    g.streams.push_back(stream);
  }
  auto impl = std::make_unique<AudioClient::Impl>();
  impl->stream = std::move(stream);
  return AudioClient(std::move(impl));
}

AudioDevice sim::device_of(const WorldObject& object, const std::shared_ptr<const SimAudio>& world,
                           const SimEndpoint& endpoint) {
  auto impl = std::make_unique<AudioDevice::Impl>();
  impl->object = object;
  impl->object.world = world;
  impl->object.owner = std::this_thread::get_id();
  impl->endpoint = &endpoint;
  return AudioDevice(std::move(impl));
}

ComObject<AudioDevice> DeviceEnumerator::get_device(std::u16string_view id) const {
  if (auto hr = sim::injected(sim::Call::GetDevice)) {
    if (hr->failed()) return std::unexpected(*hr);
    return std::nullopt;
  }
  if (std::this_thread::get_id() != impl_->object.owner) return std::unexpected(kRpcEWrongThread);
  const auto world = sim::current_world();
  if (!world) return std::unexpected(kENotFound);
  for (const sim::SimEndpoint& endpoint : world->endpoints) {
    if (core::utf8_to_utf16(endpoint.id) == id)
      return sim::device_of(impl_->object, world, endpoint);
  }
  return std::unexpected(kENotFound);
}

ComObject<AudioDevice> DeviceEnumerator::get_default_audio_endpoint(DataFlow flow,
                                                                    DeviceRole role) const {
  if (auto hr = sim::injected(sim::Call::GetDefaultAudioEndpoint)) {
    if (hr->failed()) return std::unexpected(*hr);
    return std::nullopt;
  }
  if (std::this_thread::get_id() != impl_->object.owner) return std::unexpected(kRpcEWrongThread);
  const auto world = sim::current_world();
  if (!world) return std::unexpected(kENotFound);
  for (const sim::SimEndpoint& endpoint : world->endpoints) {
    if (endpoint.flow != flow || endpoint.state != kDeviceStateActive) continue;
    const bool is_default = role == DeviceRole::Communications ? endpoint.default_communications
                                                               : endpoint.default_console;
    if (is_default) return sim::device_of(impl_->object, world, endpoint);
  }
  return std::unexpected(kENotFound);
}

ComObject<DeviceEnumerator> create_device_enumerator() {
  if (auto hr = sim::injected(sim::Call::CreateDeviceEnumerator)) {
    if (hr->failed()) return std::unexpected(*hr);
    return std::nullopt;
  }
  if (!sim::apartment.initialized()) return std::unexpected(kCoENotInitialized);
  auto impl = std::make_unique<DeviceEnumerator::Impl>();
  impl->object.world = sim::current_world();
  impl->object.clock = &sim::clock_of(impl->object.world);
  return DeviceEnumerator(std::move(impl));
}

}  // namespace zarn::platform
