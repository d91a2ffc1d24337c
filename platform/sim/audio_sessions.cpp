// The simulated endpoint collections, audio sessions and change notifications of
// platform/api/audio_sessions.hpp, on the world of platform/sim/core_audio.cpp.

#include "platform/api/audio_sessions.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/text.hpp"
#include "platform/api/pimpl.hpp"
#include "platform/sim/core_audio.hpp"
#include "platform/sim/core_audio_world.hpp"

namespace zarn::platform {

namespace sim {
namespace {
// Counts the callback objects alive now: each Impl constructor adds one and each destructor takes
// one away. live_callback_objects reads it, so a nonzero count after every handle is gone shows
// that a registration list or a notification still holds a reference.
std::atomic<std::int64_t> live_callbacks{0};
}  // namespace
}  // namespace sim

// --- Platform objects ---------------------------------------------------------------------

// The COM object of a callback. Handles and the registration lists hold references.
template <class Handler>
struct Callback<Handler>::Impl : std::enable_shared_from_this<typename Callback<Handler>::Impl> {
  explicit Impl(std::shared_ptr<Handler> h) : handler(std::move(h)) { ++sim::live_callbacks; }
  ~Impl() { --sim::live_callbacks; }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // May be null; notify skips any callback whose handler is null.
  std::shared_ptr<Handler> handler;
};

// enum_audio_endpoints fills object.world and endpoints in the same call, from one current_world()
// result, so the pointers and the world they point into come from the same snapshot.
struct DeviceCollection::Impl {
  sim::ApartmentOwner owner;
  sim::WorldObject object;                         // with the world the endpoints are in
  std::vector<const sim::SimEndpoint*> endpoints;  // in `object.world`
};

// The session is a copy taken when the control was made; get_state looks it up again in the
// current world through same_session.
struct SessionControl2::Impl {
  sim::ApartmentOwner owner;
  sim::SimSession session;
};

// A control made in fire_session_created on the notification thread leaves owner at its default;
// one made by get_session copies the enumerator's owner.
struct SessionControl::Impl {
  sim::ApartmentOwner owner;
  sim::SimSession session;
};

struct SessionEnumerator::Impl {
  sim::ApartmentOwner owner;
  std::vector<sim::SimSession> sessions;  // as the world had them at enumeration
};

// Only the endpoint id is kept, with no world. Enumeration filters the world's sessions by it, and
// session registrations are keyed on it.
struct SessionManager::Impl {
  sim::ApartmentOwner owner;
  std::string endpoint_id;
};

ZARN_DEFINE_PLATFORM_HANDLE(DeviceCollection);

ZARN_DEFINE_PLATFORM_HANDLE(SessionControl2);

ZARN_DEFINE_PLATFORM_HANDLE(SessionControl);

ZARN_DEFINE_PLATFORM_HANDLE(SessionEnumerator);

ZARN_DEFINE_PLATFORM_HANDLE(SessionManager);

namespace sim {
namespace {

// DEVICE_STATEMASK_ALL: the state bits a mask may combine.
constexpr std::uint32_t kDeviceStateMaskAll = 0xF;

// The result of a call that hands out an interface when a code was injected.
template <class T>
[[nodiscard]] ComObject<T> injected_interface(HResult hr) {
  // A failing code becomes the error. A success code becomes an empty result with no object, as a
  // call that succeeds but hands back a null pointer.
  if (hr.failed()) return std::unexpected(hr);
  return std::nullopt;
}

// Whether `candidate`, in the world now, is the session an object was made for.
bool same_session(const SimSession& candidate, const SimSession& session) {
  // All three fields must agree. A session that keeps its instance id but has a new pid counts as
  // a different one, so get_state reports it expired.
  return candidate.instance_id == session.instance_id && candidate.pid == session.pid &&
         candidate.endpoint_id == session.endpoint_id;
}

// Example: '+' with "abc" gives "+events abc"; with no instance id it gives "+events " with a
// trailing space.
std::string events_record(char sign, const std::optional<std::string>& instance_id) {
  return std::string(1, sign) + "events " + instance_id.value_or("");
}

template <class Handler>
std::shared_ptr<typename Callback<Handler>::Impl> object_of(const Callback<Handler>& callback) {
  // shared_from_this needs the Impl to be owned by a shared_ptr, which the make_*_callback
  // functions ensure through make_shared. The registration then shares ownership with the caller's
  // handle.
  return callback.impl().shared_from_this();
}

// The callback object of a registration.
std::shared_ptr<EndpointCallback::Impl> registered_callback(
    const std::shared_ptr<EndpointCallback::Impl>& entry) {
  // Endpoint registrations store the callback object itself, while the session lists store a
  // struct with a callback member. These overloads let registered_callbacks treat every list the
  // same way.
  return entry;
}
template <class Registration>
auto registered_callback(const Registration& entry) {
  return entry.callback;
}

// Registers `entry` in `list` and records `text`.
template <class Entry>
void add_registration(std::vector<Entry> WorldRegistrations::*list, Entry entry, std::string text) {
  // The list change and its record are made under one lock, so the order of registration_records
  // follows the order of the list changes.
  Globals& g = globals();
  std::lock_guard lock(g.mutex);
  (g.registrations.*list).push_back(std::move(entry));
  g.registration_records.push_back(std::move(text));
}

// Removes the first entry of `list` that `matches` and records `text`; `failure` when none
// does. The removed entry is released after the lock (its handler's destructor may call in).
template <class Entry, class Matches>
[[nodiscard]] HResult remove_registration(std::vector<Entry> WorldRegistrations::*list,
                                          Matches matches, std::string text, HResult failure) {
  // Declared before the lock_guard, so it is destroyed after the mutex is unlocked.
  std::optional<Entry> removed;
  Globals& g = globals();
  std::lock_guard lock(g.mutex);
  auto& entries = g.registrations.*list;
  // Only the first match is removed: a callback registered twice needs two unregistrations.
  const auto found = std::find_if(entries.begin(), entries.end(), matches);
  // On failure nothing is recorded and the list is unchanged.
  if (found == entries.end()) return failure;
  removed = std::move(*found);
  entries.erase(found);
  g.registration_records.push_back(std::move(text));
  return kSOk;
}

// The callbacks of `list` whose entries `matches`, as they are registered now.
template <class Entry, class Matches>
auto registered_callbacks(const std::vector<Entry> WorldRegistrations::*list, Matches matches) {
  using Object = decltype(registered_callback(std::declval<const Entry&>()));
  // The callbacks are copied under the lock, and the lock is released on return. Handlers
  // therefore run without g.mutex held and may register or unregister from inside a notification.
  std::vector<Object> callbacks;
  Globals& g = globals();
  std::lock_guard lock(g.mutex);
  for (const Entry& entry : g.registrations.*list) {
    if (matches(entry)) callbacks.push_back(registered_callback(entry));
  }
  return callbacks;
}

// Calls `call` with the handler of each of `callbacks` on a notification thread.
template <class Object, class Call>
void notify(std::vector<Object> callbacks, const Call& call) {
  run_on_notification_thread([&] {
    for (const Object& callback : callbacks) {
      // Handlers are called in registration order.
      if (callback->handler) call(*callback->handler);
    }
    callbacks.clear();  // the last references may go here, as on a notification thread
  });
}

void notify_endpoint_callbacks(const std::function<void(EndpointNotificationHandler&)>& call) {
  // Every endpoint registration matches: a notification reaches the callbacks of all enumerators,
  // whichever enumerator registered them.
  notify(registered_callbacks(&WorldRegistrations::endpoint, [](const auto&) { return true; }),
         call);
}

void notify_session_events(std::string_view instance_id,
                           const std::function<void(SessionEventsHandler&)>& call) {
  notify(registered_callbacks(&WorldRegistrations::events,
                              [&](const SessionEventsRegistration& entry) {
                                // entry.instance_id is optional, so a registration made for a
                                // session without an instance id never matches here.
                                return entry.instance_id == instance_id;
                              }),
         call);
}

}  // namespace

// --- Test API ----------------------------------------------------------------------------

void fire_device_added(SimEndpoint endpoint) {
  // The id is converted first because the endpoint is moved into the world on the next line.
  const std::u16string id = core::utf8_to_utf16(endpoint.id);
  // The world is changed before handlers are told, so a handler that enumerates endpoints already
  // sees the new one.
  change_world([&](SimAudio& world) { world.endpoints.push_back(std::move(endpoint)); });
  notify_endpoint_callbacks(
      [&](EndpointNotificationHandler& handler) { handler.on_device_added(id); });
}

void fire_device_removed(std::string_view endpoint_id) {
  change_world([&](SimAudio& world) {
    // Removing an endpoint also drops every session on it, so get_state on their controls then
    // reports expired.
    std::erase_if(world.endpoints, [&](const SimEndpoint& e) { return e.id == endpoint_id; });
    std::erase_if(world.sessions,
                  [&](const SimSession& s) { return s.endpoint_id == endpoint_id; });
  });
  // Streams on the endpoint are invalidated after the world change and before any handler is
  // notified.
  invalidate_streams(endpoint_id);
  const std::u16string id = core::utf8_to_utf16(endpoint_id);
  notify_endpoint_callbacks(
      [&](EndpointNotificationHandler& handler) { handler.on_device_removed(id); });
}

void fire_device_state_changed(std::string_view endpoint_id, std::uint32_t state) {
  change_world([&](SimAudio& world) {
    for (SimEndpoint& endpoint : world.endpoints) {
      if (endpoint.id == endpoint_id) endpoint.state = state;
    }
  });
  // Only a change to a state other than active invalidates streams; a return to active leaves them
  // as they are.
  if (state != kDeviceStateActive) invalidate_streams(endpoint_id);
  const std::u16string id = core::utf8_to_utf16(endpoint_id);
  notify_endpoint_callbacks(
      [&](EndpointNotificationHandler& handler) { handler.on_device_state_changed(id, state); });
}

void fire_default_changed(DataFlow flow, std::uint32_t role, std::string_view endpoint_id) {
  change_world([&](SimAudio& world) {
    for (SimEndpoint& endpoint : world.endpoints) {
      if (endpoint.flow != flow) continue;
      // Communications sets default_communications, and a role whose value is below Communications
      // sets default_console. Any other role points nowhere and changes nothing, though handlers
      // are still notified.
      bool* const is_default = role == static_cast<std::uint32_t>(DeviceRole::Communications)
                                   ? &endpoint.default_communications
                               : role < static_cast<std::uint32_t>(DeviceRole::Communications)
                                   ? &endpoint.default_console
                                   : nullptr;
      // Each endpoint of this flow is set to whether it is the named one. Example: with endpoints
      // "a" and "b" and id "b", a becomes false and b true. With an id that matches none, all of
      // them become false. Endpoints of the other flow are not touched.
      if (is_default != nullptr) *is_default = endpoint.id == endpoint_id;
    }
  });
  const std::u16string id = core::utf8_to_utf16(endpoint_id);
  notify_endpoint_callbacks([&](EndpointNotificationHandler& handler) {
    handler.on_default_device_changed(static_cast<std::uint32_t>(flow), role, id);
  });
}

void fire_session_created(SimSession session) {
  // Copied rather than moved, because the session is still needed for matching and for every
  // control made below.
  change_world([&](SimAudio& world) { world.sessions.push_back(session); });
  notify(registered_callbacks(&WorldRegistrations::sessions,
                              [&](const SessionNotificationRegistration& entry) {
                                // Only managers registered for the session's endpoint are
                                // notified.
                                return entry.endpoint_id == session.endpoint_id;
                              }),
         [&](SessionNotificationHandler& handler) {
           // Each callback gets a control of its own, made on the notification thread.
           auto impl = std::make_unique<SessionControl::Impl>();
           impl->session = session;
           handler.on_session_created(SessionControl(std::move(impl)));
         });
}

// Every world session with this instance id gets the new state, but only events registrations made
// with that same id are notified.
void fire_session_state_changed(std::string_view instance_id, std::uint32_t state) {
  change_world([&](SimAudio& world) {
    for (SimSession& session : world.sessions) {
      if (session.instance_id == instance_id) session.state = state;
    }
  });
  notify_session_events(instance_id,
                        [&](SessionEventsHandler& handler) { handler.on_state_changed(state); });
}

// The world is not changed; only handlers hear of the disconnect, so get_state keeps reporting the
// stored state.
void fire_session_disconnected(std::string_view instance_id, std::uint32_t reason) {
  notify_session_events(
      instance_id, [&](SessionEventsHandler& handler) { handler.on_session_disconnected(reason); });
}

// No one is notified; the error is only stored on each endpoint with this id.
void set_open_error(std::string_view endpoint_id, std::optional<HResult> error) {
  change_world([&](SimAudio& world) {
    for (SimEndpoint& endpoint : world.endpoints) {
      if (endpoint.id == endpoint_id) endpoint.open_error = error;
    }
  });
}

void apply_change(const SimTimedChange& timed) {
  struct Visitor {
    void operator()(const change::DeviceAdded& c) const { fire_device_added(c.endpoint); }
    void operator()(const change::DeviceRemoved& c) const { fire_device_removed(c.endpoint_id); }
    void operator()(const change::DeviceState& c) const {
      fire_device_state_changed(c.endpoint_id, c.state);
    }
    void operator()(const change::DefaultChanged& c) const {
      fire_default_changed(c.flow, c.role, c.endpoint_id);
    }
    void operator()(const change::SessionCreated& c) const { fire_session_created(c.session); }
    void operator()(const change::SessionState& c) const {
      fire_session_state_changed(c.instance_id, c.state);
    }
    void operator()(const change::SessionDisconnected& c) const {
      fire_session_disconnected(c.instance_id, c.reason);
    }
    void operator()(const change::OpenError& c) const { set_open_error(c.endpoint_id, c.error); }
  };
  // Each alternative of the change variant is sent to the matching fire_ or set_ function.
  std::visit(Visitor{}, timed.what);
}

void play_timeline(std::shared_ptr<const std::vector<SimTimedChange>> changes,
                   runtime::Instant origin) {
  // A null or empty timeline starts no thread.
  if (!changes || changes->empty()) return;
  // The thread owns the shared_ptr, so the changes live until it ends. It is detached, so it
  // cannot be joined or stopped, and it keeps running after the caller returns.
  std::thread([changes = std::move(changes), origin] {
    for (const SimTimedChange& timed : *changes) {
      // Changes run in vector order. A change whose time has already passed, for example one
      // placed after a later time, is applied at once. saturating_add keeps a very large offset
      // from wrapping around.
      std::this_thread::sleep_until(runtime::saturating_add(origin, timed.at));
      apply_change(timed);
    }
  }).detach();
}

std::vector<std::string> recorded_registrations() {
  Globals& g = globals();
  std::lock_guard lock(g.mutex);
  // Returns a copy taken under the lock, so later registrations do not change it.
  return g.registration_records;
}

void clear_recorded_registrations() {
  Globals& g = globals();
  std::lock_guard lock(g.mutex);
  g.registration_records.clear();
}

std::int64_t live_callback_objects() {
  return live_callbacks.load();
}

}  // namespace sim

// --- Endpoint collections -----------------------------------------------------------------

ComObject<DeviceCollection> enum_audio_endpoints(const DeviceEnumerator& enumerator, DataFlow flow,
                                                 std::uint32_t state_mask) {
  // An injected code takes precedence over the thread and argument checks, as in every call below.
  if (auto hr = sim::injected(sim::Call::EnumAudioEndpoints)) {
    return sim::injected_interface<DeviceCollection>(*hr);
  }
  const sim::WorldObject& object = enumerator.impl().object;
  // Only the thread recorded as the enumerator's owner may call; any other thread gets
  // RPC_E_WRONG_THREAD.
  if (std::this_thread::get_id() != object.owner) return std::unexpected(kRpcEWrongThread);
  // The mask must be nonzero and use only the four state bits. Example: 0x10 or 0 gives
  // E_INVALIDARG, while 0x5 is accepted.
  if (state_mask == 0 || (state_mask & ~sim::kDeviceStateMaskAll) != 0) {
    return std::unexpected(kEInvalidArg);
  }
  auto impl = std::make_unique<DeviceCollection::Impl>();
  impl->object = object;
  // The collection takes the current world, not the enumerator's own. With no world, it stays
  // empty.
  impl->object.world = sim::current_world();
  if (impl->object.world) {
    for (const sim::SimEndpoint& endpoint : impl->object.world->endpoints) {
      // An endpoint is included when its flow matches and any of its state bits is in the mask.
      if (endpoint.flow == flow && (endpoint.state & state_mask) != 0) {
        impl->endpoints.push_back(&endpoint);
      }
    }
  }
  return DeviceCollection(std::move(impl));
}

HResultOr<std::uint32_t> DeviceCollection::get_count() const {
  if (auto hr = sim::injected(sim::Call::CollectionGetCount)) return std::unexpected(*hr);
  if (const HResult hr = impl_->owner.check(); hr.failed()) return std::unexpected(hr);
  // The count is fixed at enumeration; later device changes do not alter it.
  return static_cast<std::uint32_t>(impl_->endpoints.size());
}

ComObject<AudioDevice> DeviceCollection::item(std::uint32_t index) const {
  if (auto hr = sim::injected(sim::Call::CollectionItem)) {
    return sim::injected_interface<AudioDevice>(*hr);
  }
  if (const HResult hr = impl_->owner.check(); hr.failed()) return std::unexpected(hr);
  // Valid indices are 0 to count - 1; an index equal to the count is rejected.
  if (index >= impl_->endpoints.size()) return std::unexpected(kEInvalidArg);
  // The device is made from the collection's snapshot, not from the world as it is now.
  return sim::device_of(impl_->object, impl_->object.world, *impl_->endpoints[index]);
}

// --- Callback objects and endpoint notifications --------------------------------------------

EndpointCallback make_endpoint_callback(std::shared_ptr<EndpointNotificationHandler> handler) {
  // make_shared is what lets object_of call shared_from_this later.
  return EndpointCallback(std::make_shared<EndpointCallback::Impl>(std::move(handler)));
}

SessionNotificationCallback make_session_notification_callback(
    std::shared_ptr<SessionNotificationHandler> handler) {
  return SessionNotificationCallback(
      std::make_shared<SessionNotificationCallback::Impl>(std::move(handler)));
}

SessionEventsCallback make_session_events_callback(std::shared_ptr<SessionEventsHandler> handler) {
  return SessionEventsCallback(std::make_shared<SessionEventsCallback::Impl>(std::move(handler)));
}

HResult register_endpoint_notification_callback(const DeviceEnumerator& enumerator,
                                                const EndpointCallback& callback) {
  if (auto hr = sim::injected(sim::Call::RegisterEndpointNotificationCallback)) return *hr;
  if (std::this_thread::get_id() != enumerator.impl().object.owner) return kRpcEWrongThread;
  // Duplicates are not checked: registering twice adds two entries, and each of them is notified.
  sim::add_registration(&sim::WorldRegistrations::endpoint, sim::object_of(callback), "+endpoint");
  return kSOk;
}

HResult unregister_endpoint_notification_callback(const DeviceEnumerator& enumerator,
                                                  const EndpointCallback& callback) {
  if (auto hr = sim::injected(sim::Call::UnregisterEndpointNotificationCallback)) return *hr;
  if (std::this_thread::get_id() != enumerator.impl().object.owner) return kRpcEWrongThread;
  // E_NOTFOUND for an interface that is not registered, as documented.
  return sim::remove_registration(
      &sim::WorldRegistrations::endpoint,
      [&](const auto& entry) { return entry.get() == &callback.impl(); }, "-endpoint", kENotFound);
}

// --- Sessions -----------------------------------------------------------------------------

ComObject<SessionManager> activate_session_manager(const AudioDevice& device) {
  if (auto hr = sim::injected(sim::Call::ActivateSessionManager)) {
    return sim::injected_interface<SessionManager>(*hr);
  }
  if (std::this_thread::get_id() != device.impl().object.owner) {
    return std::unexpected(kRpcEWrongThread);
  }
  auto impl = std::make_unique<SessionManager::Impl>();
  // Only the id is copied, so the manager does not depend on the device or its world afterwards.
  impl->endpoint_id = device.impl().endpoint->id;
  return SessionManager(std::move(impl));
}

ComObject<SessionEnumerator> SessionManager::get_session_enumerator() const {
  if (auto hr = sim::injected(sim::Call::GetSessionEnumerator)) {
    return sim::injected_interface<SessionEnumerator>(*hr);
  }
  if (const HResult hr = impl_->owner.check(); hr.failed()) return std::unexpected(hr);
  auto impl = std::make_unique<SessionEnumerator::Impl>();
  impl->owner = impl_->owner;
  // With no world the enumerator is empty; otherwise sessions are copied by value for this
  // endpoint only.
  if (const auto world = sim::current_world()) {
    for (const sim::SimSession& session : world->sessions) {
      if (session.endpoint_id == impl_->endpoint_id) impl->sessions.push_back(session);
    }
  }
  return SessionEnumerator(std::move(impl));
}

HResult SessionManager::register_session_notification(
    const SessionNotificationCallback& callback) const {
  if (auto hr = sim::injected(sim::Call::RegisterSessionNotification)) return *hr;
  if (const HResult hr = impl_->owner.check(); hr.failed()) return hr;
  // The entry is keyed on this manager's endpoint id, and fire_session_created notifies only
  // entries for the new session's endpoint.
  sim::add_registration(
      &sim::WorldRegistrations::sessions,
      sim::SessionNotificationRegistration{impl_->endpoint_id, sim::object_of(callback)},
      "+sessions " + impl_->endpoint_id);
  return kSOk;
}

HResult SessionManager::unregister_session_notification(
    const SessionNotificationCallback& callback) const {
  if (auto hr = sim::injected(sim::Call::UnregisterSessionNotification)) return *hr;
  if (const HResult hr = impl_->owner.check(); hr.failed()) return hr;
  // No code is documented for an interface that is not registered: E_INVALIDARG.
  return sim::remove_registration(
      &sim::WorldRegistrations::sessions,
      [&](const sim::SessionNotificationRegistration& entry) {
        // The endpoint id must match too, so a callback registered through a manager of another
        // endpoint is not removed by this one.
        return entry.endpoint_id == impl_->endpoint_id && entry.callback.get() == &callback.impl();
      },
      "-sessions " + impl_->endpoint_id, kEInvalidArg);
}

HResultOr<std::int32_t> SessionEnumerator::get_count() const {
  if (auto hr = sim::injected(sim::Call::SessionEnumeratorGetCount)) return std::unexpected(*hr);
  if (const HResult hr = impl_->owner.check(); hr.failed()) return std::unexpected(hr);
  return static_cast<std::int32_t>(impl_->sessions.size());
}

ComObject<SessionControl> SessionEnumerator::get_session(std::int32_t index) const {
  if (auto hr = sim::injected(sim::Call::GetSession)) {
    return sim::injected_interface<SessionControl>(*hr);
  }
  if (const HResult hr = impl_->owner.check(); hr.failed()) return std::unexpected(hr);
  // Negative indices are rejected along with indices at or past the count.
  if (index < 0 || static_cast<std::size_t>(index) >= impl_->sessions.size()) {
    return std::unexpected(kEInvalidArg);
  }
  auto impl = std::make_unique<SessionControl::Impl>();
  impl->owner = impl_->owner;
  // The control gets a copy of the snapshot entry, so later world changes do not reach it.
  impl->session = impl_->sessions[static_cast<std::size_t>(index)];
  return SessionControl(std::move(impl));
}

ComObject<SessionControl2> SessionControl::query_control2() const {
  if (auto hr = sim::injected(sim::Call::QueryControl2)) {
    return sim::injected_interface<SessionControl2>(*hr);
  }
  if (const HResult hr = impl_->owner.check(); hr.failed()) return std::unexpected(hr);
  auto impl = std::make_unique<SessionControl2::Impl>();
  impl->owner = impl_->owner;
  // The second control copies this control's session, so both look up the same session in the
  // world.
  impl->session = impl_->session;
  return SessionControl2(std::move(impl));
}

HResultOr<std::uint32_t> SessionControl2::get_state() const {
  if (auto hr = sim::injected(sim::Call::SessionGetState)) return std::unexpected(*hr);
  if (const HResult hr = impl_->owner.check(); hr.failed()) return std::unexpected(hr);
  // Expired when there is no world, when the session's endpoint has left the world, or when no
  // world session matches all three fields. Otherwise the state comes from the world, not from the
  // copy. Example: after fire_session_state_changed sets a state, this returns that state.
  const auto world = sim::current_world();
  if (!world) return kAudioSessionStateExpired;
  const sim::SimSession& own = impl_->session;
  const bool endpoint_present =
      std::any_of(world->endpoints.begin(), world->endpoints.end(),
                  [&](const sim::SimEndpoint& endpoint) { return endpoint.id == own.endpoint_id; });
  if (!endpoint_present) return kAudioSessionStateExpired;
  for (const sim::SimSession& session : world->sessions) {
    if (sim::same_session(session, own)) return session.state;
  }
  return kAudioSessionStateExpired;
}

HResultOr<std::uint32_t> SessionControl2::get_process_id() const {
  if (auto hr = sim::injected(sim::Call::SessionGetProcessId)) return std::unexpected(*hr);
  if (const HResult hr = impl_->owner.check(); hr.failed()) return std::unexpected(hr);
  // Read from the copy with no world lookup, so it is returned even for an expired session.
  return impl_->session.pid;
}

HResultOr<std::optional<std::u16string>> SessionControl2::get_session_instance_identifier() const {
  if (auto hr = sim::injected(sim::Call::GetSessionInstanceIdentifier)) {
    // An injected success code gives a success with a null string, not an error.
    if (hr->failed()) return std::unexpected(*hr);
    return std::nullopt;  // success with a null string
  }
  if (const HResult hr = impl_->owner.check(); hr.failed()) return std::unexpected(hr);
  // A session without an instance id yields a null string.
  if (!impl_->session.instance_id) return std::nullopt;
  return core::utf8_to_utf16(*impl_->session.instance_id);
}

HResult SessionControl2::register_audio_session_notification(
    const SessionEventsCallback& callback) const {
  if (auto hr = sim::injected(sim::Call::RegisterAudioSessionNotification)) return *hr;
  if (const HResult hr = impl_->owner.check(); hr.failed()) return hr;
  // A session without an instance id registers with none. notify_session_events never matches such
  // an entry, but unregistering through the same session does.
  const auto& instance_id = impl_->session.instance_id;
  sim::add_registration(&sim::WorldRegistrations::events,
                        sim::SessionEventsRegistration{instance_id, sim::object_of(callback)},
                        sim::events_record('+', instance_id));
  return kSOk;
}

HResult SessionControl2::unregister_audio_session_notification(
    const SessionEventsCallback& callback) const {
  if (auto hr = sim::injected(sim::Call::UnregisterAudioSessionNotification)) return *hr;
  if (const HResult hr = impl_->owner.check(); hr.failed()) return hr;
  const auto& instance_id = impl_->session.instance_id;
  // E_NOTFOUND for an interface that is not registered, as documented.
  return sim::remove_registration(
      &sim::WorldRegistrations::events,
      [&](const sim::SessionEventsRegistration& entry) {
        // Both the instance id and the callback object must match; the optionals compare equal
        // when both are empty.
        return entry.instance_id == instance_id && entry.callback.get() == &callback.impl();
      },
      sim::events_record('-', instance_id), kENotFound);
}

}  // namespace zarn::platform
