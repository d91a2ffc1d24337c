/*
 * Simulates the Windows audio, COM apartment, event and performance-counter calls over a world
 * description shared by the whole process. One Globals object under one mutex holds the installed
 * world or the machine's changed world, the live streams, the callback registrations, the pending
 * injected faults and the records tests read back. Platform objects keep the world snapshot and
 * clock they were made with and the thread that made them. Each call first consults injected
 * faults, then the thread or apartment check, then stream or world state. Capture streams replay
 * an endpoint's scripted packets, or in a real-time world yield one packet per kRealTimePeriod
 * rendered from the sounds the endpoint hears. Events are flags that waiting threads poll and
 * sleep on through a futex, or under virtual time advance the manual clock instead of sleeping.
 */
#include "platform/sim/core_audio.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/byte_order.hpp"
#include "core/text.hpp"
#include "platform/api/core_audio.hpp"
#include "platform/api/pimpl.hpp"
#include "platform/sim/core_audio_world.hpp"
#include "platform/sim/machine.hpp"

namespace zarn::platform {
namespace sim {

using runtime::Instant;

// Allocated once and never freed, so no static destructor ever runs for it and late callers still
// find it.
Globals& globals() {
  static Globals* const instance = new Globals;
  return *instance;
}

// Per-thread apartment counts: nested multithreaded entries, single-threaded scopes, and whether
// the thread was marked as already in another mode.
thread_local ThreadApartment apartment;

// The checks run in a fixed order. A thread outside any apartment gets kCoENotInitialized even if
// it owns the object. The owning thread always passes. A multithreaded object also serves any
// other thread in the multithreaded apartment, and every other thread gets kRpcEWrongThread.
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
  // The changed copy counts only while it was made from the machine's current world. Once the
  // machine's world is replaced, earlier changes are dropped and the new base is returned
  // unchanged.
  return g.machine_world && g.machine_world_base == base ? g.machine_world : base;
}

// Set once a change has made a machine world of its own (saves a lock per call until then).
std::atomic<bool> machine_world_changed = false;

// Whether the installed world's time is virtual: written under the globals' mutex whenever
// the installed world changes, read by every clock read and wait without it.
std::atomic<bool> installed_time_virtual = false;

// Called with the globals' mutex held. The flag is stored with release order so that clock reads
// see it match the world just installed.
void install_world_locked(Globals& g, std::shared_ptr<const SimAudio> world) {
  g.world = std::move(world);
  installed_time_virtual.store(virtual_time(g.world), std::memory_order_release);
}

}  // namespace

// A thread in a wait: registered with each event it waits on while it waits, and woken by
// a change of any of them. It sleeps on a futex of its own, as a driver's event does: a
// wait that times out costs one system call, and a change wakes it with one only when it
// sleeps.
struct EventWaiter {
  // The three values are the futex word itself. Wakers move it to kChanged, and the waiter moves
  // it between kLooking and kSleeping.
  static constexpr std::uint32_t kLooking = 0;   // at its events
  static constexpr std::uint32_t kSleeping = 1;  // in (or entering) the futex wait
  static constexpr std::uint32_t kChanged = 2;   // an event changed since it last looked
  std::atomic<std::uint32_t> state = kLooking;
  // The futex syscall works on the atomic's own storage, which needs exactly 32 bits and no hidden
  // lock.
  static_assert(sizeof(state) == sizeof(std::uint32_t) && decltype(state)::is_always_lock_free);

  std::uint32_t* futex_word() { return reinterpret_cast<std::uint32_t*>(&state); }
};

// Called with the event's lock held. Every registered waiter is marked kChanged. Only one that was
// kSleeping gets a FUTEX_WAKE; one still looking will fail its move to kSleeping and look again
// without sleeping. Waking one thread is enough because each waiter has a futex word of its own.
void wake_waiters_locked(EventState& state) {
  for (EventWaiter* waiter : state.waiters) {
    // The waiter stays registered, so alive, until it has taken the event's lock again.
    if (waiter->state.exchange(EventWaiter::kChanged) == EventWaiter::kSleeping) {
      syscall(SYS_futex, waiter->futex_word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  }
}

// The schedule is a min-heap under std::greater, so front() is always the earliest instant;
// fire_due_locked and next_wake_up_locked rely on that.
void schedule_locked(EventState& state, runtime::Instant at) {
  state.schedule.push_back(at);
  std::push_heap(state.schedule.begin(), state.schedule.end(), std::greater<>());
}

// Read without the mutex on every clock read and wait.
bool virtual_time_now() {
  return installed_time_virtual.load(std::memory_order_acquire);
}

// An installed world wins. Otherwise the machine's world is read outside the globals' mutex, and
// the mutex is taken again only once some change has made a machine world of its own.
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

// A world counts as virtual unless it asks for real time; no world at all counts as real time.
bool virtual_time(const std::shared_ptr<const SimAudio>& world) {
  return world && !world->real_time;
}

const runtime::Clock& clock_of(const std::shared_ptr<const SimAudio>& world) {
  if (virtual_time(world)) return virtual_clock();
  return runtime::SystemClock::instance();
}

// The endpoint's own sound comes first. On a render endpoint it is followed, in process order, by
// the sound of each process with a session there that has not expired. Capture endpoints hear only
// their own sound, and a monostate sound adds nothing.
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

// The frame at which packet `packet` starts, computed from the packet number with integer
// division. Packet sizes may differ by a frame, but rounding never piles up over many packets.
std::uint64_t LiveStream::first_frame(std::uint64_t packet, std::uint32_t rate) {
  constexpr auto kPacketsPerSecond = std::chrono::seconds(1) / kRealTimePeriod;
  return packet * rate / kPacketsPerSecond;
}

// Counts whole periods from `base` up to now, or up to the stop time when stopped. It is 0 before
// the first start and whenever the end is not after `base`.
std::uint64_t LiveStream::ready_count(runtime::Instant now) const {
  if (!base) return 0;
  const runtime::Instant until = stopped_at.value_or(now);
  if (until <= *base) return 0;
  return static_cast<std::uint64_t>((until - *base) / kRealTimePeriod);
}

// A started live stream with an event stops that event's periodic ticking when it is destroyed, so
// nothing keeps signalling for a stream that is gone.
SimStream::~SimStream() {
  if (!live || !event || !started) return;
  std::lock_guard lock(event->mutex);
  event->periodic.reset();
}

// Copies the current world, applies `change` to the copy, and publishes it. Objects made earlier
// keep their own const snapshot, which is why old collections still show removed endpoints. It
// returns false only when there is neither an installed world nor a machine world.
bool change_world(const std::function<void(SimAudio&)>& change) {
  Globals& g = globals();
  const auto base = machine()->audio;  // read before the lock: machine() takes its own
  std::lock_guard lock(g.mutex);
  if (g.world) {
    auto changed = std::make_shared<SimAudio>(*g.world);
    change(*changed);
    install_world_locked(g, std::move(changed));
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

// Marks every endpoint stream (not process loopback) on `endpoint_id` as removed and signals its
// event, so a thread waiting on it wakes up and reads the invalidation.
void invalidate_streams(std::string_view endpoint_id) {
  Globals& g = globals();
  // Released after the lock: a stream whose owner lets go meanwhile is destroyed with the
  // last of these references, and its destructor takes the lock.
  std::vector<std::shared_ptr<SimStream>> alive;
  std::vector<std::shared_ptr<EventState>> events;
  {
    std::lock_guard lock(g.mutex);
    for (const auto& entry : g.streams) {
      if (auto stream = entry.lock()) alive.push_back(std::move(stream));
    }
    for (const auto& stream : alive) {
      if (stream->process != nullptr || stream->endpoint->id != endpoint_id) continue;
      stream->removed.store(true);
      if (stream->event) events.push_back(stream->event);
    }
  }
  for (const auto& event : events) signal_state(*event);
}

// An error from enter_call wins outright. Otherwise each pending later fault for this call counts
// down once. The first one to reach zero gives the result, and all that reach zero are removed.
// For example, fail_nth(call, 2, code) succeeds once and fails the second time. The atomic count
// avoids the lock while no later faults are pending. The returned code may be a success, which
// callers treat as success without an interface.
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
  signal_state(*event.impl().state);
}

// The fresh thread counts as in the multithreaded apartment without calling co_initialize, so the
// COM balance counters stay untouched. Joining means every callback has returned before the caller
// goes on, and it keeps the by-reference capture valid.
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
  // Accepts PCM, float or extensible with nonzero channels and rate and whole-byte samples. Block
  // align must be exactly channels times bytes per sample: 2 channels of 16 bits need 4.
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
  // An extensible format counts as float only when it is long enough to hold the sub-format and
  // that sub-format is the float one; a shorter extensible format is refused.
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
[[nodiscard]] HResult process_loopback_format_result(const SimProcess& process,
                                                     std::uint32_t stream_flags,
                                                     const WaveFormatBytes& format) {
  // Both the loopback and event-callback flags are required, and missing either is kEInvalidArg
  // before the format is looked at. Then the format must be float mono, and its rate must be one
  // the process accepts.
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

// Moves every schedule entry that is due into the signalled state.
void fire_due_locked(EventState& state, Instant now) {
  // Every due one-shot entry is popped, and however many there were, they make a single signal. A
  // late periodic tick also signals once, and `next` jumps past now by whole periods: next 10,
  // period 10 and now 35 gives 10 + (25/10 + 1) * 10 = 40.
  auto& schedule = state.schedule;
  while (!schedule.empty() && schedule.front() <= now) {
    std::pop_heap(schedule.begin(), schedule.end(), std::greater<>());
    schedule.pop_back();
    state.signalled = true;
  }
  if (state.periodic && state.periodic->next <= now) {
    auto& periodic = *state.periodic;
    periodic.next += ((now - periodic.next) / periodic.period + 1) * periodic.period;
    state.signalled = true;
  }
}

// The earliest instant at which the event becomes signalled by itself.
std::optional<Instant> next_wake_up_locked(const EventState& state) {
  // The earlier of the heap's front and the periodic tick; none means the event never signals by
  // itself.
  std::optional<Instant> earliest;
  if (!state.schedule.empty()) earliest = state.schedule.front();
  if (state.periodic && (!earliest || state.periodic->next < *earliest)) {
    earliest = state.periodic->next;
  }
  return earliest;
}

// A real-time stream's packets: drops the oldest unread ones that no longer fit in the
// stream's buffer (at least two packets), marking the next one.
void catch_up(SimStream& s) {
  // Capacity is the buffer duration in whole periods, at least 2, and a held packet is never
  // skipped. With capacity 2, 10 packets ready and next_packet 5, the stream jumps to packet 8 and
  // flags a discontinuity.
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
  // Catches up first, so the size reported is that of the packet get_buffer would hand out now.
  catch_up(s);
  const LiveStream& live = *s.live;
  if (live.next_packet >= live.ready_count(s.clock->now())) return 0;
  return static_cast<std::uint32_t>(LiveStream::first_frame(live.next_packet + 1, s.rate) -
                                    LiveStream::first_frame(live.next_packet, s.rate));
}

// Holds the next ready packet. Its device position is in endpoint-rate frames and its counter
// position is the instant the packet started, so both come from the packet number and not from
// when it is read.
CapturePacket live_get_buffer(SimStream& s) {
  const std::uint32_t frames = live_next_frames(s);
  if (frames == 0) return CapturePacket{.status = kAudclntSBufferEmpty};
  LiveStream& live = *s.live;
  s.held = true;
  live.held_frames = frames;
  s.held_position = LiveStream::first_frame(live.next_packet, s.rate);
  // The packet is a view of the synthesized sound where it can be; the stream's buffer
  // (grown, never shrunk) holds it otherwise, and stays silent for a stream without sound.
  const std::size_t size = static_cast<std::size_t>(frames) * s.block_align;
  // The renderer may return null, and without a renderer the buffer stays as zeros, which is
  // silence.
  const std::uint8_t* data = live.renderer ? live.renderer->view(s.held_position, frames) : nullptr;
  if (data == nullptr) {
    if (s.buffer.size() < size) s.buffer.resize(size, 0);
    if (live.renderer) {
      live.renderer->render(s.held_position, frames, std::span(s.buffer).first(size));
    }
    data = s.buffer.data();
  }
  CapturePacket out;
  out.data = data;
  out.frames = frames;
  out.flags = live.discontinuity ? kBufferFlagsDataDiscontinuity : 0;
  out.device_position = LiveStream::first_frame(live.next_packet, s.device_rate);
  out.qpc_position =
      qpc_at(*live.base + kRealTimePeriod * static_cast<std::int64_t>(live.next_packet));
  return out;
}

// Releasing 0 frames drops the hold but keeps the packet, so the same one comes back next. Any
// other size than the held one is refused, and the packet stays held.
[[nodiscard]] HResult live_release_buffer(SimStream& s, std::uint32_t frames) {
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
  // The new base is chosen so that ready_count(now) equals the count frozen at the stop. For
  // example, with 7 ready, base is 7 periods ago. A process that delivers only for a while gets a
  // stop time that far ahead, after which no more packets become ready.
  LiveStream& live = *s.live;
  const Instant now = s.clock->now();
  const std::uint64_t ready = live.ready_count(now);
  live.base = now - kRealTimePeriod * static_cast<std::int64_t>(ready);
  live.stopped_at.reset();
  if (s.process != nullptr && s.process->delivers_for) {
    live.stopped_at = runtime::saturating_add(now, *s.process->delivers_for);
  }
  if (!s.event) return;
  change_event(*s.event, [&](EventState& event) {
    event.periodic = EventState::Periodic{now + kRealTimePeriod, kRealTimePeriod};
  });
}

// Fixes the ready count at the current time and stops the event's ticking; a later start carries
// on from it.
void live_stop(SimStream& s) {
  s.live->stopped_at = s.clock->now();
  if (!s.event) return;
  std::lock_guard lock(s.event->mutex);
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
  // One manual clock for every virtual-time world, never destroyed.
  static runtime::ManualClock* const clock = new runtime::ManualClock();
  return *clock;
}

// Counts 100-ns units since the clock's epoch, with earlier instants clamped to 0. For example,
// 1.5 s gives 15,000,000.
std::uint64_t qpc_at(Instant instant) {
  const auto units = std::chrono::duration_cast<
      std::chrono::duration<std::int64_t, std::ratio<1, kHundredNanosecondsPerSecond>>>(
      instant.time_since_epoch());
  return units.count() < 0 ? 0 : static_cast<std::uint64_t>(units.count());
}

// The previous installed world, possibly none, is kept for the destructor to restore. Initialize
// and registration records start empty for each scope.
ScopedAudio::ScopedAudio(SimAudio audio) {
  Globals& g = globals();
  std::lock_guard lock(g.mutex);
  previous_ = std::move(g.world);
  install_world_locked(g, std::make_shared<const SimAudio>(std::move(audio)));
  g.initializes.clear();
  g.registration_records.clear();
}

ScopedAudio::~ScopedAudio() {
  Globals& g = globals();
  WorldRegistrations dropped;  // released after the lock: handlers' destructors may call in
  std::lock_guard lock(g.mutex);
  // Also clears pending later faults and takes all registrations, so nothing from this scope fires
  // in the next one.
  install_world_locked(g, std::move(previous_));
  g.later_faults.clear();
  g.later_fault_count.store(0);
  dropped = std::exchange(g.registrations, {});
}

// An nth of 0 is ignored; otherwise the fault fires on the nth matching call from now.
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

// Schedules a one-shot signal at `at` on the event's heap, and change_event sees that waiters
// notice.
void schedule_set_event(const Event& event, Instant at) {
  change_event(*event.impl().state, [&](EventState& state) { schedule_locked(state, at); });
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

// While the scope lasts, co_initialize_multithreaded on this thread fails with kRpcEChangedMode.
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
  // The header's extra-size field is written as `extra_size`, and the final resize makes the byte
  // length agree with it.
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
  // An injected kRpcEChangedMode also marks the thread foreign, so later calls fail the same way
  // without injection. An injected success goes on to initialize. The first entry returns kSOk and
  // nested ones kSFalse, and each success adds one outstanding initialization.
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

// A call without a matching initialize changes no apartment and is only counted as unbalanced.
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
  // Room for two waiters is set aside up front, so registering a waiter seldom allocates.
  if (auto hr = sim::injected(sim::Call::CreateEvent)) return std::unexpected(OsError{hr->code});
  auto impl = std::make_unique<Event::Impl>();
  impl->state = std::make_shared<sim::EventState>();
  impl->state->manual_reset = manual_reset;
  impl->state->signalled = initially_signalled;
  impl->state->waiters.reserve(2);
  return Event(std::move(impl));
}

std::expected<void, OsError> set_event(const Event& event) {
  if (auto hr = sim::injected(sim::Call::SetEvent)) return std::unexpected(OsError{hr->code});
  sim::signal_state(*event.impl().state);
  return {};
}

namespace {

// WaitForMultipleObjects' limit on the events of one wait.
constexpr std::size_t kMaxWaitObjects = 64;

// One waiter per thread is enough, since a thread is in at most one wait at a time.
thread_local sim::EventWaiter this_thread_waiter;

// Sleeps until `waiter` is woken or the steady clock reaches `until` (none: no limit).
void sleep_until_changed(sim::EventWaiter& waiter, std::optional<runtime::Instant> until) {
  // If a waker already set kChanged, the move to kSleeping fails and the function returns without
  // a syscall. The futex wait itself returns at once if the word is no longer kSleeping, so a wake
  // between the two steps is not lost.
  std::uint32_t looking = sim::EventWaiter::kLooking;
  if (!waiter.state.compare_exchange_strong(looking, sim::EventWaiter::kSleeping)) return;
  timespec at{};
  if (until) {
    // Steady-clock instants count from the monotonic clock's epoch, as FUTEX_WAIT_BITSET's
    // absolute timeouts do.
    static_assert(std::is_same_v<runtime::SteadyClock, std::chrono::steady_clock>);
    // Instants before the epoch are clamped to zero, because a timespec cannot be negative.
    const auto since_epoch = std::max(until->time_since_epoch(), runtime::Duration::zero());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    at.tv_sec = static_cast<time_t>(seconds.count());
    at.tv_nsec = static_cast<long>((since_epoch - seconds).count());
  }
  // Woken, timed out, interrupted or already changed: the caller looks again either way.
  syscall(SYS_futex, waiter.futex_word(), FUTEX_WAIT_BITSET_PRIVATE, sim::EventWaiter::kSleeping,
          until ? &at : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
}

// Keeps the calling thread registered with the first `count` of `states` for one wait.
class WaiterRegistrations {
 public:
  // The destructor removes the waiter from each event it registered with, taking each event's
  // lock, so no waker ever uses a waiter that has left its wait.
  WaiterRegistrations(std::span<sim::EventState* const> states, sim::EventWaiter& waiter)
      : states_(states), waiter_(waiter) {}
  ~WaiterRegistrations() {
    for (sim::EventState* state : states_.first(count_)) {
      std::lock_guard lock(state->mutex);
      std::erase(state->waiters, &waiter_);
    }
  }
  WaiterRegistrations(const WaiterRegistrations&) = delete;
  WaiterRegistrations& operator=(const WaiterRegistrations&) = delete;

  std::size_t count() const { return count_; }
  // Registers with the next state; called with its lock held.
  void add_locked(sim::EventState& state) {
    state.waiters.push_back(&waiter_);
    ++count_;
  }

 private:
  std::span<sim::EventState* const> states_;
  sim::EventWaiter& waiter_;
  std::size_t count_ = 0;
};

// Each pass scans the events in order, firing due schedules, and returns the first one signalled;
// an auto-reset event is cleared as it is taken. A signalled event wins over a deadline reached at
// the same time. Under virtual time, the clock is advanced to the earliest deadline or scheduled
// instant and the scan repeats. Otherwise, or when there is no such instant, the thread sleeps
// until woken or that instant.
std::uint32_t wait_on(std::span<sim::EventState* const> states, std::uint32_t timeout_ms) {
  const bool virtual_time = sim::virtual_time_now();
  const runtime::Clock& clock = audio_clock();
  sim::EventWaiter& waiter = this_thread_waiter;
  WaiterRegistrations registrations(states, waiter);
  std::optional<runtime::Instant> deadline;
  if (timeout_ms != kInfinite) {
    deadline = runtime::saturating_add(clock.now(), std::chrono::milliseconds(timeout_ms));
  }
  for (;;) {
    // A change from here on wakes the wait; one before it shows in the states below.
    waiter.state.store(sim::EventWaiter::kLooking);
    const runtime::Instant now = clock.now();
    std::optional<runtime::Instant> target = deadline;
    // In order: the first signalled event wins.
    for (std::size_t i = 0; i < states.size(); ++i) {
      sim::EventState& state = *states[i];
      std::lock_guard lock(state.mutex);
      sim::fire_due_locked(state, now);
      if (state.signalled) {
        if (!state.manual_reset) state.signalled = false;
        return kWaitObject0 + static_cast<std::uint32_t>(i);
      }
      const auto wake_up = sim::next_wake_up_locked(state);
      if (wake_up && (!target || *wake_up < *target)) target = wake_up;
      // Registration grows during the first pass only, so later passes add no duplicates and the
      // destructor knows how many to undo.
      if (i >= registrations.count()) registrations.add_locked(state);
    }
    if (deadline && now >= *deadline) return kWaitTimeout;
    if (virtual_time && target) {
      sim::virtual_clock().advance_to(*target);
      continue;
    }
    sleep_until_changed(waiter, target);
  }
}

}  // namespace

std::uint32_t wait_for_multiple_objects(std::span<const Event* const> events,
                                        std::uint32_t timeout_ms) {
  // An injected code is returned as the wait result itself. An empty list or more than 64 events
  // fails.
  if (auto hr = sim::injected(sim::Call::WaitForMultipleObjects)) return hr->code;
  if (events.empty() || events.size() > kMaxWaitObjects) return kWaitFailed;
  std::array<sim::EventState*, kMaxWaitObjects> states{};
  for (std::size_t i = 0; i < events.size(); ++i) states[i] = events[i]->impl().state.get();
  return wait_on(std::span(states).first(events.size()), timeout_ms);
}

std::uint32_t wait_for_single_object(const Event& event, std::uint32_t timeout_ms) {
  if (auto hr = sim::injected(sim::Call::WaitForSingleObject)) return hr->code;
  sim::EventState* const state = event.impl().state.get();
  return wait_on(std::span<sim::EventState* const>(&state, 1), timeout_ms);
}

std::optional<std::int64_t> query_performance_counter() {
  // Any injected result, a success code included, makes the counter unreadable.
  if (sim::injected(sim::Call::QueryPerformanceCounter)) return std::nullopt;
  return static_cast<std::int64_t>(sim::qpc_at(audio_clock().now()));
}

std::optional<std::int64_t> query_performance_frequency() {
  if (sim::injected(sim::Call::QueryPerformanceFrequency)) return std::nullopt;
  return kHundredNanosecondsPerSecond;  // the simulated counter counts 100-ns units
}

// Virtual or system clock by the installed world's flag; objects made earlier keep the clock they
// were given.
const runtime::Clock& audio_clock() {
  if (sim::virtual_time_now()) return sim::virtual_clock();
  return runtime::SystemClock::instance();
}

// --- Capture client -----------------------------------------------------------------------

HResultOr<std::uint32_t> CaptureClient::get_next_packet_size() {
  // Checks run in a fixed order: injection, owning thread, invalidation, then the live or scripted
  // packet.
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
  // A packet's own device position wins; otherwise it is the last known base plus the frames
  // consumed since, in device units.
  s.held_position =
      packet->device_position.value_or(s.position_base + s.device_units(s.frames_since_base));
  // The scripted bytes themselves when they fill the packet, else them padded with zeros.
  const std::size_t size = static_cast<std::size_t>(packet->frames) * s.block_align;
  const std::uint8_t* data = packet->data.data();
  // Scripted bytes shorter than the packet, or none at all, are copied into a zeroed buffer of the
  // full size, so the caller can always read frames times block_align bytes.
  if (packet->data.size() < size || packet->data.empty()) {
    s.buffer.assign(size, 0);
    std::copy(packet->data.begin(), packet->data.end(), s.buffer.begin());
    data = s.buffer.data();
  }
  CapturePacket out;
  out.data = packet->null_data ? nullptr : data;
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
  // Reads the packet at next_packet as the held one, so its size can be checked against `frames`.
  const sim::SimPacket& packet = s.endpoint->packets[s.next_packet];
  if (frames != 0 && frames != packet.frames) return kAudclntEInvalidSize;
  s.held = false;
  if (frames != 0) {
    // A packet with its own device position rebases later positions. With position 1000 and 480
    // frames, the next unpositioned packet starts at 1000 plus 480 frames in device units.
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
  // Process loopback clients have no mix format.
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
  // Checks in order: injection, thread, already initialized, removal, the endpoint's scripted open
  // error, a well-formed structure, and then the format. With auto-convert the endpoint must allow
  // it and the format must be convertible. Without it, the bytes must equal the mix format
  // exactly.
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
    // Every attempt is recorded with the bytes the call read and its result, the failures
    // included.
    g.initializes.push_back(sim::InitializeRecord{
        s.endpoint->id, stream_flags, buffer_duration_100ns, periodicity_100ns, bytes, result});
  }
  if (result.failed()) return result;
  s.initialized = true;
  s.flags = stream_flags;
  s.buffer_duration = buffer_duration_100ns;
  s.rate = core::read_le32(bytes, kWaveFormatRateAt);
  // The device rate is the endpoint's mix rate when there is one, so device positions count
  // endpoint frames while client frames use the requested rate.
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
  // Frames = duration × rate / 10^7; 2,000,000 units (200 ms) at 48000 Hz gives 9600.
  return static_cast<std::uint32_t>(s.buffer_duration * s.rate / kHundredNanosecondsPerSecond);
}

HResult AudioClient::set_event_handle(const Event& event) {
  sim::SimStream& s = *impl_->stream;
  if (auto hr = sim::injected(sim::Call::SetEventHandle)) return *hr;
  if (s.wrong_thread()) return kRpcEWrongThread;
  if (!s.initialized) return kAudclntENotInitialized;
  // Only an event-callback stream takes an event handle.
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
  // An event-callback stream must have its event before it starts. Starting twice gives
  // kAudclntENotStopped, and a removed endpoint gives kAudclntEDeviceInvalidated.
  if ((s.flags & kStreamFlagsEventCallback) != 0 && !s.event) return kAudclntEEventHandleNotSet;
  if (s.started) return kAudclntENotStopped;
  if (s.invalidated()) return kAudclntEDeviceInvalidated;
  s.started = true;
  if (s.live) {
    sim::live_start(s);
    if (!s.started_at) s.started_at = s.clock->now();
    return kSOk;
  }
  // Scripted packets are scheduled on the first start only, relative to started_at, so a restart
  // keeps the original timeline.
  if (s.started_at) return kSOk;  // a restart goes on where the stream stopped
  s.started_at = s.clock->now();
  if (s.event) {
    // Each scripted packet time, and the invalidation time if one is scripted, becomes a one-shot
    // signal on the event.
    sim::change_event(*s.event, [&](sim::EventState& event) {
      for (const sim::SimPacket& packet : s.endpoint->packets) {
        sim::schedule_locked(event, runtime::saturating_add(*s.started_at, packet.at));
      }
      if (s.endpoint->invalidated_after) {
        sim::schedule_locked(
            event, runtime::saturating_add(*s.started_at, *s.endpoint->invalidated_after));
      }
    });
  }
  return kSOk;
}

HResult AudioClient::stop() {
  sim::SimStream& s = *impl_->stream;
  if (auto hr = sim::injected(sim::Call::AudioClientStop)) return *hr;
  if (s.wrong_thread()) return kRpcEWrongThread;
  if (!s.initialized) return kAudclntENotInitialized;
  // Stopping a stream that is not started is not an error; it returns kSFalse.
  if (!s.started) return kSFalse;
  if (s.endpoint != nullptr && s.endpoint->stop_takes) {
    // The scripted stop delay sleeps in real time even in a virtual-time world.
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
  // The capture client shares the audio client's stream, so state such as `held` and `started` is
  // one and the same for both.
  impl->stream = impl_->stream;
  return CaptureClient(std::move(impl));
}

// --- Devices ------------------------------------------------------------------------------

HResultOr<std::optional<std::u16string>> AudioDevice::get_id() const {
  if (auto hr = sim::injected(sim::Call::DeviceGetId)) {
    if (hr->failed()) return std::unexpected(*hr);
    return std::nullopt;  // success with a null string
  }
  // Only the thread that created the device may read its id; session objects, unlike devices,
  // serve the whole multithreaded apartment.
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
  // Only a real-time world gets a live stream, and the sounds it captures are fixed when the
  // client is activated.
  if (stream->world && stream->world->real_time) {
    stream->live.emplace();
    stream->live->sounds = sim::sounds_heard(*stream->world, *impl_->endpoint);
  }
  {
    sim::Globals& g = sim::globals();
    std::lock_guard lock(g.mutex);
    // Expired entries are pruned on each activation, so the list grows only with live streams.
    std::erase_if(g.streams, [](const auto& entry) { return entry.expired(); });
    g.streams.push_back(stream);
  }
  auto impl = std::make_unique<AudioClient::Impl>();
  impl->stream = std::move(stream);
  return AudioClient(std::move(impl));
}

// The device keeps a pointer into `world` along with the world itself, so it still answers after
// the endpoint leaves later worlds.
AudioDevice sim::device_of(const WorldObject& object, const std::shared_ptr<const SimAudio>& world,
                           const SimEndpoint& endpoint) {
  auto impl = std::make_unique<AudioDevice::Impl>();
  impl->object = object;
  impl->object.world = world;
  impl->object.owner = std::this_thread::get_id();
  impl->endpoint = &endpoint;
  return AudioDevice(std::move(impl));
}

// Looks in the current world, not the enumerator's snapshot, so endpoints added after the
// enumerator was made are found and removed ones are not.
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

// Returns the first active endpoint of the flow whose flag for the role is set, in world order.
// Every role other than Communications uses the console flag, and a default that is not active is
// skipped, giving kENotFound.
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
  // Any apartment will do. The enumerator keeps the world and clock current at creation; later
  // lookups read the current world.
  if (!sim::apartment.initialized()) return std::unexpected(kCoENotInitialized);
  auto impl = std::make_unique<DeviceEnumerator::Impl>();
  impl->object.world = sim::current_world();
  impl->object.clock = &sim::clock_of(impl->object.world);
  return DeviceEnumerator(std::move(impl));
}

}  // namespace zarn::platform
