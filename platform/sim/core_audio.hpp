#pragma once

// The simulated Core Audio world behind platform/api/core_audio.hpp, for tests.
//
// A test installs a world of endpoints with `ScopedAudio`; while one is installed, time
// is virtual: the audio clock (`audio_clock()`) is a process-wide ManualClock that only
// the simulated waits move, so a capture loop runs through seconds of scripted packets
// at once. A wait that has nothing scheduled before its timeout moves the clock to the
// timeout; one that has nothing scheduled and no timeout really blocks until another
// thread signals one of its events. Virtual time is shared by every thread: two capture
// threads in one test move the same clock.
//
// Without an installed world, the calls run on the machine file's "audio" world
// (platform/sim/machine.hpp), if it has one, in real time: the audio clock is the steady
// clock, waits really wait, and a started capture client makes a packet of what its
// endpoint or process plays every 10 ms (below: `SimAudio::real_time`). Without either
// there are no endpoints and waits run in real time.
//
// What the simulation checks like Windows does: COM objects are used on the thread that
// created them (else RPC_E_WRONG_THREAD); the enumerator needs COM on the thread (else
// CO_E_NOTINITIALIZED); the audio client's call order (AUDCLNT_E_NOT_INITIALIZED,
// _ALREADY_INITIALIZED, _EVENTHANDLE_NOT_SET, _OUT_OF_ORDER, ...); a format without
// AUTOCONVERTPCM must be the mix format (AUDCLNT_E_UNSUPPORTED_FORMAT); loopback needs a
// render endpoint (AUDCLNT_E_WRONG_ENDPOINT_TYPE). Collections, session managers,
// enumerators and controls made in the multithreaded apartment answer every thread of it
// (else CO_E_NOTINITIALIZED without COM, RPC_E_WRONG_THREAD in another apartment).
// Unregistering a callback that is not registered fails with E_NOTFOUND (E_INVALIDARG for
// session notifications, which document no code for it).
//
// Failures by call: `fail_next(Call::GetBuffer, 0x88890004)` and the other Core Audio
// values of `Call` (platform/sim/machine.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/api/audio_sessions.hpp"
#include "platform/api/core_audio.hpp"
#include "platform/api/process_loopback.hpp"
#include "platform/sim/machine.hpp"
#include "platform/sim/sound.hpp"
#include "runtime/clock.hpp"

namespace zarn::platform::sim {

// One packet that a started capture client hands out.
struct SimPacket {
  // When the packet is ready, counted from IAudioClient::Start. The stream event is
  // signalled then.
  runtime::Duration at{};
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;  // kBufferFlags*
  // Default: right after the previous packet, 0 first. Positions count in the device's
  // units, as the engine's do: frames of the endpoint's mix format, so a packet of a stream
  // that the engine converts to another rate moves them by its frames x mix rate / stream
  // rate (a process loopback counts its own stream's frames).
  std::optional<std::uint64_t> device_position{};
  // Default: the performance counter at `at`, in 100-ns units.
  std::optional<std::uint64_t> qpc_position{};
  // The packet's bytes, cut or padded with zeros to frames x block align of the stream.
  std::vector<std::uint8_t> data{};
  // GetBuffer hands out a null data pointer.
  bool null_data = false;
};

struct SimEndpoint {
  std::string id;
  std::optional<std::string> name{};  // none: the friendly name cannot be read
  DataFlow flow = DataFlow::Capture;
  bool default_console = false;         // default for eConsole and eMultimedia
  bool default_communications = false;  // default for eCommunications
  WaveFormatBytes mix_format{};
  // The engine accepts a PCM or float format with AUTOCONVERTPCM; when false it refuses
  // with AUDCLNT_E_UNSUPPORTED_FORMAT.
  bool autoconvert = true;
  // What a started capture client on the endpoint delivers (for a render endpoint: its
  // loopback), in order.
  std::vector<SimPacket> packets{};
  // The device goes away this long after Start: from then on every call of the stream
  // fails with AUDCLNT_E_DEVICE_INVALIDATED, and the stream event is signalled once.
  std::optional<runtime::Duration> invalidated_after{};
  // Real-time worlds: IAudioClient::Stop on a stream of the endpoint takes this long.
  std::optional<runtime::Duration> stop_takes{};
  // DEVICE_STATE_*: collections list the endpoint by it; only an active endpoint can be a
  // default.
  std::uint32_t state = kDeviceStateActive;
  // IAudioClient::Initialize of a stream on the endpoint fails with this (an endpoint that
  // cannot be opened for now, for instance AUDCLNT_E_DEVICE_IN_USE); see set_open_error.
  std::optional<HResult> open_error{};
  // Real-time worlds: what the endpoint plays (a render endpoint's loopback adds what the
  // processes with a session on it play).
  SimSound plays{};
};

// An audio session on a render endpoint.
struct SimSession {
  // GetSessionInstanceIdentifier; none: a null string.
  std::optional<std::string> instance_id;
  std::uint32_t pid = 0;
  std::string endpoint_id;  // the render endpoint carrying it
  std::uint32_t state = kAudioSessionStateActive;
};

// A process: its image path and what its process loopback does.
struct SimProcess {
  std::uint32_t pid = 0;
  std::optional<std::string> image_path{};  // none: the path cannot be read
  // The activation's own outcome (GetActivateResult's first value).
  HResult activation_result = kSOk;
  // False: the completion is never signalled (until complete_pending_activations).
  bool activation_completes = true;
  // Stream rates that IAudioClient::Initialize accepts for the loopback (float mono).
  std::vector<std::uint32_t> accepted_rates{16000, 48000};
  // What a started loopback delivers, in order, in the format it accepted.
  std::vector<SimPacket> packets{};
  // Real-time worlds: what the process plays.
  SimSound plays{};
  // Real-time worlds: a started loopback delivers packets only this long, then none.
  std::optional<runtime::Duration> delivers_for{};
};

struct SimTimedChange;

struct SimAudio {
  std::vector<SimEndpoint> endpoints{};  // in enumeration order
  std::vector<SimSession> sessions{};    // each endpoint's in enumeration order
  std::vector<SimProcess> processes{};
  // A machine file's world. Time is real: the audio clock is the steady clock and waits
  // really wait. A started capture client ignores `packets` and makes a packet every
  // `kRealTimePeriod` of what its endpoint or process `plays`, in the stream's format,
  // with device positions counting frames of the device rate (as `SimPacket`) and
  // performance-counter positions at each packet's first frame; a client that leaves packets
  // unread for longer than its buffer loses the oldest and gets
  // kBufferFlagsDataDiscontinuity on the next one.
  bool real_time = false;
  // A machine file's timed changes, in time order (shared by the copies that changes make).
  std::shared_ptr<const std::vector<SimTimedChange>> timeline{};
};

// A real-time client's packet period: 10 ms, the shared-mode engine period of real
// devices, so the capture loop sees the packet sizes it meets on Windows.
inline constexpr runtime::Duration kRealTimePeriod = std::chrono::milliseconds(10);

// Installs a world (and virtual time) for a scope; the previous world comes back after.
class ScopedAudio {
 public:
  explicit ScopedAudio(SimAudio audio);
  ~ScopedAudio();
  ScopedAudio(const ScopedAudio&) = delete;
  ScopedAudio& operator=(const ScopedAudio&) = delete;

  runtime::ManualClock& clock() const;

 private:
  std::shared_ptr<const SimAudio> previous_;
};

// The virtual clock (the audio clock while a world is installed). Never destroyed.
runtime::ManualClock& virtual_clock();
// The performance counter's reading at `instant` (100-ns units since the clock's epoch).
std::uint64_t qpc_at(runtime::Instant instant);

// `event` becomes signalled when the audio clock reaches `at` (waits treat it as a wake-up
// time, so a test can stop a loop at a point of virtual time).
void schedule_set_event(const Event& event, runtime::Instant at);

// The `nth` Core Audio call of `call` from now on (1: the next one) fails with `code`
// (with the meaning `fail_next` gives it); the calls before it run normally. Cleared when
// the installed world is removed.
void fail_nth(Call call, std::uint32_t nth, std::uint32_t code);

// One IAudioClient::Initialize as the simulation saw it.
struct InitializeRecord {
  std::string endpoint_id;
  std::uint32_t stream_flags = 0;
  std::int64_t buffer_duration = 0;
  std::int64_t periodicity = 0;
  WaveFormatBytes format;
  HResult result;
};
std::vector<InitializeRecord> recorded_initializes();
void clear_recorded_initializes();

// --- Changes of the installed world while it runs --------------------------------------
// Each changes the world, then calls the registered callbacks concerned from a thread of
// its own (as the platform's notification threads do) and returns once they have returned.

// Adds the endpoint; OnDeviceAdded.
void fire_device_added(SimEndpoint endpoint);
// Removes the endpoint (its sessions expire, its streams are invalidated: every later call
// of them fails with AUDCLNT_E_DEVICE_INVALIDATED and their events are signalled once);
// OnDeviceRemoved.
void fire_device_removed(std::string_view endpoint_id);
// An endpoint's state changes (only kDeviceStateActive is listed; leaving it invalidates
// the endpoint's streams as a removal does); OnDeviceStateChanged.
void fire_device_state_changed(std::string_view endpoint_id, std::uint32_t state);
// The default endpoint of `flow` for `role` (a raw ERole) becomes `endpoint_id`;
// OnDefaultDeviceChanged.
void fire_default_changed(DataFlow flow, std::uint32_t role, std::string_view endpoint_id);
// Adds the session; OnSessionCreated of the callbacks registered on its endpoint.
void fire_session_created(SimSession session);
// OnStateChanged of the callbacks registered on the session (found by instance id).
void fire_session_state_changed(std::string_view instance_id, std::uint32_t state);
// OnSessionDisconnected of the callbacks registered on the session.
void fire_session_disconnected(std::string_view instance_id, std::uint32_t reason);

// Signals the completions of activations that were told never to complete.
void complete_pending_activations();

// From now on, IAudioClient::Initialize of new streams on the endpoint fails with `error`;
// none: it succeeds again. Streams already running are not affected. No notification.
void set_open_error(std::string_view endpoint_id, std::optional<HResult> error);

// --- Timed changes of a machine file's world --------------------------------------------

namespace change {
struct DeviceAdded {
  SimEndpoint endpoint;
};
struct DeviceRemoved {
  std::string endpoint_id;
};
struct DeviceState {
  std::string endpoint_id;
  std::uint32_t state = 0;
};
struct DefaultChanged {
  DataFlow flow = DataFlow::Capture;
  std::uint32_t role = 0;  // a raw ERole
  std::string endpoint_id;
};
struct SessionCreated {
  SimSession session;
};
struct SessionState {
  std::string instance_id;
  std::uint32_t state = 0;
};
struct SessionDisconnected {
  std::string instance_id;
  std::uint32_t reason = 0;  // AudioSessionDisconnectReason
};
struct OpenError {
  std::string endpoint_id;
  std::optional<HResult> error;  // none: opens succeed again
};
}  // namespace change

// One change of the world at a time counted from the program's start.
struct SimTimedChange {
  using Change = std::variant<change::DeviceAdded, change::DeviceRemoved, change::DeviceState,
                              change::DefaultChanged, change::SessionCreated, change::SessionState,
                              change::SessionDisconnected, change::OpenError>;
  runtime::Duration at{};
  Change what;
};

// Makes the change through the fire_* function (or set_open_error) it names.
void apply_change(const SimTimedChange& change);

// Applies `changes` (in time order) on a thread of its own, each when the steady clock
// reaches `origin` + its time (at once when that has passed). The thread is never joined.
void play_timeline(std::shared_ptr<const std::vector<SimTimedChange>> changes,
                   runtime::Instant origin);

// Registrations and unregistrations of callbacks, in call order, successful ones only:
// "+endpoint", "-endpoint", "+sessions <endpoint id>", "-sessions <endpoint id>",
// "+events <instance id>", "-events <instance id>".
std::vector<std::string> recorded_registrations();
void clear_recorded_registrations();
// Callback objects (of all three kinds) alive now, the platform's references included.
std::int64_t live_callback_objects();

// COM initialisations that succeeded and were not undone yet, over all threads.
std::int64_t com_initializations_outstanding();
// CoUninitialize calls on threads that had no initialisation of their own to undo.
std::int64_t com_unbalanced_uninitializations();

// Puts the calling thread in a single-threaded apartment for a scope (as if it had
// called CoInitializeEx with COINIT_APARTMENTTHREADED).
class ScopedSingleThreadedApartment {
 public:
  ScopedSingleThreadedApartment();
  ~ScopedSingleThreadedApartment();
  ScopedSingleThreadedApartment(const ScopedSingleThreadedApartment&) = delete;
  ScopedSingleThreadedApartment& operator=(const ScopedSingleThreadedApartment&) = delete;
};

// A WAVEFORMATEXTENSIBLE for tests and worlds, with its cbSize set to `extra_size`: a
// shorter extension is cut, a longer one padded with zeros. `sub_format` is the GUID's 16
// bytes in memory order (kSubFormatPcm, kSubFormatIeeeFloat, or another).
WaveFormatBytes extensible_format(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                                  std::uint16_t valid_bits,
                                  std::span<const std::uint8_t, 16> sub_format,
                                  std::uint16_t extra_size = kWaveFormatExtensibleExtra);

}  // namespace zarn::platform::sim
