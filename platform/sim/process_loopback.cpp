// The simulated process-loopback activation, build number and process image paths of
// platform/api/process_loopback.hpp, on the world of platform/sim/core_audio.cpp.

#include "platform/api/process_loopback.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "platform/api/pimpl.hpp"
#include "platform/sim/core_audio.hpp"
#include "platform/sim/core_audio_world.hpp"
#include "platform/sim/machine.hpp"

namespace zarn::platform {

// Holding `world` keeps the SimAudio alive, so `process`, which points into world->processes,
// stays valid for as long as this object lives.
struct ActivatedInterface::Impl {
  std::shared_ptr<const sim::SimAudio> world;
  const sim::SimProcess* process = nullptr;  // in `world`
};

// The state is shared with the PendingActivation record, so complete_pending_activations can mark
// it completed while the caller still holds the operation.
struct ActivateOperation::Impl {
  std::shared_ptr<sim::ActivationState> state;
};

ZARN_DEFINE_PLATFORM_HANDLE(ActivatedInterface);

ZARN_DEFINE_PLATFORM_HANDLE(ActivateOperation);

namespace sim {
namespace {

// The build that the simulated machine reports when its file names none.
constexpr std::uint32_t kDefaultOsBuild = 22631;

// E_ILLEGAL_METHOD_CALL: GetActivateResult before the completion.
constexpr HResult kEIllegalMethodCall{0x8000'000E};

// A null world or an unknown pid gives nullptr; the returned pointer stays valid only while the
// caller keeps `world`.
const SimProcess* find_process(const std::shared_ptr<const SimAudio>& world, std::uint32_t pid) {
  if (!world) return nullptr;
  const auto found = std::find_if(world->processes.begin(), world->processes.end(),
                                  [&](const SimProcess& process) { return process.pid == pid; });
  return found == world->processes.end() ? nullptr : &*found;
}

}  // namespace

// Takes the whole pending list and marks each state completed under the mutex, the lock
// get_activate_result reads `completed` under, then signals the events after releasing it.
// Destroying the moved-out list on return drops the registry's reference to each completion event;
// with nothing pending the call does nothing.
void complete_pending_activations() {
  std::vector<PendingActivation> pending;
  Globals& g = globals();
  {
    std::lock_guard lock(g.mutex);
    pending = std::exchange(g.registrations.pending_activations, {});
    for (PendingActivation& activation : pending) activation.state->completed = true;
  }
  for (PendingActivation& activation : pending) {
    signal_state(*activation.completion->impl().state);
  }
}

}  // namespace sim

ComObject<ActivateOperation> activate_process_loopback_async(
    std::uint32_t pid, std::shared_ptr<const Event> completion) {
  // An injected outcome skips activation entirely: a failed HRESULT becomes the error, a
  // successful one yields no operation, and no event is signalled.
  if (auto hr = sim::injected(sim::Call::ActivateAudioInterfaceAsync)) {
    if (hr->failed()) return std::unexpected(*hr);
    return std::nullopt;
  }
  if (!sim::apartment.initialized()) return std::unexpected(kCoENotInitialized);
  if (!completion) return std::unexpected(kEPointer);
  auto state = std::make_shared<sim::ActivationState>();
  state->world = sim::current_world();
  state->pid = pid;
  state->process = sim::find_process(state->world, pid);
  // An unknown process fails the activation itself, which still completes.
  const bool completes = state->process == nullptr || state->process->activation_completes;
  sim::Globals& g = sim::globals();
  {
    std::lock_guard lock(g.mutex);
    // Only a known process with activation_completes false is parked; its record keeps
    // `completion` alive until complete_pending_activations runs.
    if (completes) {
      state->completed = true;
    } else {
      g.registrations.pending_activations.push_back(sim::PendingActivation{state, completion});
    }
  }
  // Signalled outside the lock, once `completed` is already true, so a waiter woken by the event
  // finds the result ready.
  if (completes) sim::signal_state(*completion->impl().state);
  auto impl = std::make_unique<ActivateOperation::Impl>();
  impl->state = std::move(state);
  return ActivateOperation(std::move(impl));
}

HResultOr<ActivateResult> ActivateOperation::get_activate_result() const {
  if (auto hr = sim::injected(sim::Call::GetActivateResult)) {
    if (hr->failed()) return std::unexpected(*hr);
    return ActivateResult{};  // success without an interface
  }
  if (!sim::apartment.initialized()) return std::unexpected(kCoENotInitialized);
  const sim::ActivationState& state = *impl_->state;
  {
    sim::Globals& g = sim::globals();
    std::lock_guard lock(g.mutex);
    // Before completion the call fails with E_ILLEGAL_METHOD_CALL; the read under the mutex pairs
    // with the writes made by both completing paths.
    if (!state.completed) return std::unexpected(sim::kEIllegalMethodCall);
  }
  // An unknown pid still makes the call succeed; the failure is carried in activate_result, with
  // no interface.
  if (state.process == nullptr) return ActivateResult{.activate_result = kEInvalidArg};
  ActivateResult result{.activate_result = state.process->activation_result};
  // Only a succeeding activation hands out an ActivatedInterface, so query_audio_client can
  // dereference `process` without a check.
  if (result.activate_result.succeeded()) {
    auto impl = std::make_unique<ActivatedInterface::Impl>();
    impl->world = state.world;
    impl->process = state.process;
    result.activated.emplace(std::move(impl));
  }
  return result;
}

ComObject<AudioClient> ActivatedInterface::query_audio_client() const {
  if (auto hr = sim::injected(sim::Call::QueryAudioClient)) {
    if (hr->failed()) return std::unexpected(*hr);
    return std::nullopt;
  }
  if (!sim::apartment.initialized()) return std::unexpected(kCoENotInitialized);
  // The stream plays the process's packets through an endpoint made for it.
  auto endpoint = std::make_shared<sim::SimEndpoint>();
  // For pid 100 the id is "process:100". The stream owns this endpoint through own_endpoint, while
  // `endpoint` is only a raw view of it.
  endpoint->id = "process:" + std::to_string(impl_->process->pid);
  endpoint->flow = DataFlow::Render;
  endpoint->autoconvert = false;
  endpoint->packets = impl_->process->packets;
  auto stream = std::make_shared<sim::SimStream>();
  stream->world = impl_->world;
  stream->process = impl_->process;
  stream->endpoint = endpoint.get();
  stream->own_endpoint = std::move(endpoint);
  stream->owner = std::this_thread::get_id();
  stream->clock = &sim::clock_of(impl_->world);
  // Only a real-time world gets live state, and the process's sound is queued only when `plays`
  // holds one.
  if (impl_->world && impl_->world->real_time) {
    stream->live.emplace();
    if (!std::holds_alternative<std::monostate>(impl_->process->plays)) {
      stream->live->sounds.push_back(impl_->process->plays);
    }
  }
  auto impl = std::make_unique<AudioClient::Impl>();
  impl->stream = std::move(stream);
  return AudioClient(std::move(impl));
}

std::optional<std::uint32_t> rtl_get_version_build_number() {
  // Any injected entry, even a succeeding one, makes the call report nothing; a machine without a
  // build reports 22631.
  if (sim::injected(sim::Call::RtlGetVersion)) return std::nullopt;
  return sim::machine()->os_build.value_or(sim::kDefaultOsBuild);
}

std::optional<std::u16string> query_full_process_image_name(std::uint32_t pid) {
  // Gives nullopt for an injected call, an unknown pid or a process without an image path; the
  // stored UTF-8 path is returned as UTF-16.
  if (sim::injected(sim::Call::QueryFullProcessImageName)) return std::nullopt;
  const sim::SimProcess* process = sim::find_process(sim::current_world(), pid);
  if (process == nullptr || !process->image_path) return std::nullopt;
  return core::utf8_to_utf16(*process->image_path);
}

}  // namespace zarn::platform
