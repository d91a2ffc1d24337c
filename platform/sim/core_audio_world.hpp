#pragma once

// The internals of the simulated Core Audio world, shared by the files that implement it
// (core_audio.cpp: the world, events and clients; audio_sessions.cpp: collections,
// sessions and notifications; process_loopback.cpp). Not for code outside platform/sim.
//
// The installed world is immutable: a change made while it runs (the fire_* functions)
// installs a changed copy. Objects keep the copy they were made from, so pointers into it
// stay valid; calls that look something up read the world installed now.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/api/audio_sessions.hpp"
#include "platform/api/core_audio.hpp"
#include "platform/api/process_loopback.hpp"
#include "platform/sim/core_audio.hpp"
#include "platform/sim/sound.hpp"
#include "runtime/clock.hpp"

namespace zarn::platform::sim {

struct EventWaiter;  // a thread in a wait (core_audio.cpp)

// One event object. Each has its own lock, and a signal wakes only the threads waiting on
// this event, as a driver's event does.
struct EventState {
  std::mutex mutex;  // guards everything below
  bool manual_reset = false;
  bool signalled = false;
  // Instants at which the event becomes signalled: a heap, the earliest first
  // (schedule_locked adds to it).
  std::vector<runtime::Instant> schedule;
  // A started real-time stream's packets: signalled at `next` and every period after it.
  struct Periodic {
    runtime::Instant next;
    runtime::Duration period;
  };
  std::optional<Periodic> periodic;
  // Threads in a wait that includes this event. Keeps its capacity: no allocation per wait.
  std::vector<EventWaiter*> waiters;
};

// Wakes the threads waiting on `state` to look at it again; called with its lock held
// after a change (a signal, a schedule entry, a started stream's packets).
void wake_waiters_locked(EventState& state);

// Adds an instant to the event's schedule; called with its lock held.
void schedule_locked(EventState& state, runtime::Instant at);

// Makes `change` to the event under its lock, then wakes its waiters.
template <class Change>
void change_event(EventState& state, Change&& change) {
  std::lock_guard lock(state.mutex);
  change(state);
  wake_waiters_locked(state);
}

// Signals the event (not a SetEvent call of the code under test: no call is counted).
inline void signal_state(EventState& state) {
  change_event(state, [](EventState& s) { s.signalled = true; });
}

// The state of an activation operation; `completed` is guarded by the globals' mutex.
struct ActivationState {
  std::shared_ptr<const SimAudio> world;
  std::uint32_t pid = 0;
  const SimProcess* process = nullptr;  // in `world`; null for an unknown pid
  bool completed = false;
};

struct SessionNotificationRegistration {
  std::string endpoint_id;
  std::shared_ptr<SessionNotificationCallback::Impl> callback;
};

struct SessionEventsRegistration {
  std::optional<std::string> instance_id;
  std::shared_ptr<SessionEventsCallback::Impl> callback;
};

struct PendingActivation {
  std::shared_ptr<ActivationState> state;
  std::shared_ptr<const Event> completion;
};

// What a world's scope owns besides the world: dropped when the scope ends.
struct WorldRegistrations {
  std::vector<std::shared_ptr<EndpointCallback::Impl>> endpoint;
  std::vector<SessionNotificationRegistration> sessions;
  std::vector<SessionEventsRegistration> events;
  std::vector<PendingActivation> pending_activations;
};

struct SimStream;

struct Globals {
  std::mutex mutex;                       // guards everything here (not the events)
  std::shared_ptr<const SimAudio> world;  // null: none installed (real time)
  std::vector<InitializeRecord> initializes;
  struct LaterFault {
    Call call;
    std::uint32_t countdown;  // calls of `call` until it fires, this one included
    std::uint32_t code;
  };
  std::vector<LaterFault> later_faults;
  std::atomic<std::size_t> later_fault_count = 0;  // later_faults.size(), read without the mutex
  std::int64_t com_outstanding = 0;
  std::int64_t com_unbalanced = 0;
  WorldRegistrations registrations;
  std::vector<std::string> registration_records;
  // The machine file's world as changes have left it, and the machine's world it was made
  // from (a new machine's world starts afresh). Used while no world is installed.
  std::shared_ptr<const SimAudio> machine_world;
  std::shared_ptr<const SimAudio> machine_world_base;
  // Streams of endpoints, for the changes that invalidate them; expired entries are pruned
  // as new ones come.
  std::vector<std::weak_ptr<SimStream>> streams;
};

// Never destroyed: capture threads may outlive static destruction.
Globals& globals();

struct ThreadApartment {
  int multithreaded = 0;    // successful CoInitializeEx calls not undone yet
  int single_threaded = 0;  // ScopedSingleThreadedApartment scopes
  bool foreign = false;     // an injected RPC_E_CHANGED_MODE: in another apartment for good
  bool initialized() const { return multithreaded > 0 || single_threaded > 0 || foreign; }
  bool in_multithreaded() const { return multithreaded > 0 && single_threaded == 0 && !foreign; }
};

extern thread_local ThreadApartment apartment;

// Where a COM object lives: objects made in the multithreaded apartment may be used on any
// thread that joined it; others only on the thread that made them.
struct ApartmentOwner {
  std::thread::id thread = std::this_thread::get_id();
  bool multithreaded = apartment.in_multithreaded();

  // S_OK when the calling thread may use the object; CO_E_NOTINITIALIZED on a thread
  // without COM, RPC_E_WRONG_THREAD on a thread of another apartment.
  [[nodiscard]] HResult check() const;
};

// The installed world, else the machine's (real-time) one; null when there is neither.
std::shared_ptr<const SimAudio> current_world();
// Whether time is virtual in `world`: an installed world that is not real-time.
bool virtual_time(const std::shared_ptr<const SimAudio>& world);
// Whether the audio clock is the virtual one now (the installed world's time is virtual);
// read without a lock or a world lookup. Machine worlds always run in real time.
bool virtual_time_now();
const runtime::Clock& clock_of(const std::shared_ptr<const SimAudio>& world);

// Installs a changed copy of the installed world, or when none is installed, of the
// machine file's world; false (and nothing changes) when there is neither.
bool change_world(const std::function<void(SimAudio&)>& change);

// Invalidates the streams of `endpoint_id` (not process loopbacks) and signals their events.
void invalidate_streams(std::string_view endpoint_id);

// An injected failure of `call`, if one is pending (counts the call).
[[nodiscard]] std::optional<HResult> injected(Call call);

// Signals an event from inside the simulation (not a SetEvent call of the code under test).
void signal_event(const Event& event);

// Runs `work` on a new thread that has joined the multithreaded apartment, as the
// platform's notification threads have, and returns once it has finished.
void run_on_notification_thread(const std::function<void()>& work);

// The packets of a stream in a real-time world (`SimAudio::real_time`), made on the fly:
// packet k holds frames [k x rate / 100, (k + 1) x rate / 100) and is ready one period
// after its first frame. Nothing runs between calls: readiness follows from the clock.
struct LiveStream {
  std::vector<SimSound> sounds;                // what the stream hears, summed
  std::optional<SoundRenderer> renderer;       // from Initialize; none: the packets are silent
  std::optional<runtime::Instant> base;        // packet k is ready at base + (k + 1) periods
  std::optional<runtime::Instant> stopped_at;  // no packet becomes ready after it
  std::uint64_t next_packet = 0;
  std::uint32_t held_frames = 0;
  bool discontinuity = false;  // packets were lost before the next one

  static std::uint64_t first_frame(std::uint64_t packet, std::uint32_t rate);
  // The packets ready at `now`, counted from the first.
  std::uint64_t ready_count(runtime::Instant now) const;
};

// The state of one stream, shared by its audio client and its capture client.
struct SimStream {
  SimStream() = default;
  ~SimStream();  // a started real-time stream's event stops being signalled
  SimStream(const SimStream&) = delete;
  SimStream& operator=(const SimStream&) = delete;

  std::shared_ptr<const SimAudio> world;
  const SimEndpoint* endpoint = nullptr;
  // A process loopback: `endpoint` is `own_endpoint`, made for it from the process.
  const SimProcess* process = nullptr;
  std::shared_ptr<const SimEndpoint> own_endpoint;
  std::thread::id owner;
  const runtime::Clock* clock = nullptr;

  bool initialized = false;
  std::uint32_t flags = 0;
  std::int64_t buffer_duration = 0;
  std::uint32_t rate = 0;
  // The rate the device position counts at: the mix format's for an endpoint's stream
  // (converted or not), the stream's own for a process loopback.
  std::uint32_t device_rate = 0;
  std::uint16_t block_align = 0;
  std::shared_ptr<EventState> event;  // written under the globals' mutex
  // The endpoint was removed or left the active state (fire_device_removed).
  std::atomic<bool> removed = false;

  bool started = false;
  std::optional<runtime::Instant> started_at;
  std::size_t next_packet = 0;
  bool held = false;
  std::uint64_t held_position = 0;  // stream frames (real-time worlds) or device units
  // The default device position of the next scripted packet: the last packet given one
  // explicitly (0 at first), plus the stream frames since it at the device rate.
  std::uint64_t position_base = 0;
  std::uint64_t frames_since_base = 0;
  // The held packet's bytes when they are not a view of the script or the sound.
  std::vector<std::uint8_t> buffer;
  std::optional<LiveStream> live;  // real-time worlds only

  bool wrong_thread() const { return std::this_thread::get_id() != owner; }

  bool invalidated() const {
    if (removed.load(std::memory_order_relaxed)) return true;
    return started_at && endpoint->invalidated_after &&
           clock->now() >= runtime::saturating_add(*started_at, *endpoint->invalidated_after);
  }

  // Stream frames in device-position units (rounded down).
  std::uint64_t device_units(std::uint64_t frames) const {
    if (device_rate == rate || rate == 0) return frames;
    return frames / rate * device_rate + frames % rate * device_rate / rate;
  }

  // The next packet, if it is ready now.
  const SimPacket* ready_packet() const {
    if (!started_at || next_packet >= endpoint->packets.size()) return nullptr;
    const SimPacket& packet = endpoint->packets[next_packet];
    if (runtime::saturating_add(*started_at, packet.at) > clock->now()) return nullptr;
    return &packet;
  }
};

struct WorldObject {
  std::shared_ptr<const SimAudio> world;
  std::thread::id owner = std::this_thread::get_id();
  const runtime::Clock* clock = nullptr;
};

// What a real-time capture stream on `endpoint` hears: what the endpoint plays, and for a
// render endpoint (its loopback) what every process with a session on it that has not
// expired plays.
std::vector<SimSound> sounds_heard(const SimAudio& world, const SimEndpoint& endpoint);

// An IMMDevice for `endpoint` of `world`, owned by the calling thread.
AudioDevice device_of(const WorldObject& object, const std::shared_ptr<const SimAudio>& world,
                      const SimEndpoint& endpoint);

}  // namespace zarn::platform::sim

namespace zarn::platform {

struct Event::Impl {
  std::shared_ptr<sim::EventState> state;
};

struct CaptureClient::Impl {
  std::shared_ptr<sim::SimStream> stream;
};

struct AudioClient::Impl {
  std::shared_ptr<sim::SimStream> stream;
};

struct AudioDevice::Impl {
  sim::WorldObject object;
  const sim::SimEndpoint* endpoint = nullptr;
};

struct DeviceEnumerator::Impl {
  sim::WorldObject object;
};

}  // namespace zarn::platform
