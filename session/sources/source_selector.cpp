/*
 * Chooses and opens the microphone and call-audio sources over a SourcePlatform, and keeps the
 * fallback record used to retry a preferred call-audio target. open_system_source walks a fixed
 * attempt list (selected device, softphone process loopback, softphone endpoint loopback) and then
 * falls back to the default render endpoint. It records the preferred and current targets, with a
 * first retry due kFirstRetryDelay later. plan_system_target re-plans against that record, and
 * retry_preferred_target carries out the resulting action. The record and the process-loopback
 * switch sit behind shared pointers, and reset_source_fallback replaces them rather than clearing
 * them in place.
 */
#include "session/sources/source_selector.hpp"

#include <array>
#include <utility>

#include "audio/capture/process_loopback.hpp"
#include "core/log.hpp"

namespace zarn::host::sources {

namespace {

constexpr std::string_view kPlatformTarget = "tavrel_host::sources::platform";
constexpr std::string_view kSourcesTarget = "tavrel_host::sources";

// A microphone whose device position jumps this far is ended as invalidated and re-bound
// rather than padded with that much silence.
constexpr std::chrono::seconds kMicJumpLimit{2};
// A microphone delivers a packet every few milliseconds while it works: this long without
// one ends it as invalidated, so the session re-binds it.
constexpr std::chrono::seconds kMicIdleTimeout{2};

// A recorded fallback falls due this long after the open that recorded it.
constexpr std::chrono::seconds kFirstRetryDelay{10};

// Creates, starts and describes a source; a source that does not start is destroyed.
[[nodiscard]] core::Result<OpenedSource> open_source(std::unique_ptr<audio::CaptureSource> source,
                                                     std::optional<std::string> softphone_name,
                                                     bool no_softphone) {
  core::Result<audio::AudioEventQueue::Receiver> events = source->start();
  // On a failed start the error is returned, and the source, still owned here, is destroyed on
  // return.
  if (!events) return std::unexpected(std::move(events.error()));
  // The description is read only after a successful start; the source and its event receiver move
  // into the OpenedSource together.
  OpenedSource opened{source->describe(), std::move(softphone_name), std::move(source),
                      std::move(*events), no_softphone};
  return opened;
}

bool lists_endpoint(const core::Result<std::vector<audio::AudioEndpoint>>& endpoints,
                    std::string_view endpoint_id) {
  // A failed listing counts as not present, so callers treat the device as missing.
  if (!endpoints) return false;
  for (const audio::AudioEndpoint& endpoint : *endpoints) {
    if (endpoint.id == endpoint_id) return true;
  }
  return false;
}

}  // namespace

audio::CaptureOptions mic_capture_options() {
  // Only the microphone gets the jump limit and idle timeout; every call-audio source here uses
  // default CaptureOptions.
  return audio::CaptureOptions{kMicJumpLimit, kMicIdleTimeout};
}

SourceSelector::SourceSelector(std::shared_ptr<SourcePlatform> platform,
                               const runtime::Clock& clock)
    : platform_(std::move(platform)),
      clock_(&clock),
      loopback_disabled_(std::make_shared<std::atomic<bool>>(false)),
      slot_(std::make_shared<Slot>()) {}

// --- State ---------------------------------------------------------------------------

void SourceSelector::reset_source_fallback() {
  loopback_disabled_ = std::make_shared<std::atomic<bool>>(false);
  slot_ = std::make_shared<Slot>();
}

void SourceSelector::disable_process_loopback() {
  loopback_disabled_->store(true);
  // Turning process loopback off also drops the fallback record, so later retry calls find no
  // state to act on.
  set_fallback(std::nullopt);
}

void SourceSelector::retry_preferred_target_now(runtime::Instant now) {
  std::lock_guard lock(slot_->lock);
  // With no record there is nothing to retry. Otherwise the attempt count restarts and the retry
  // falls due at now.
  if (!slot_->state) return;
  slot_->state->attempts = 0;
  slot_->state->next_retry = now;
}

void SourceSelector::record_target_retry_failure(runtime::Instant job_started) {
  std::lock_guard lock(slot_->lock);
  // The failure is counted against the job's start time, not the time the result arrives.
  if (slot_->state) record_retry_failure(*slot_->state, job_started);
}

bool SourceSelector::process_loopback_disabled() const {
  return loopback_disabled_->load();
}

std::optional<FallbackState> SourceSelector::fallback_state() const {
  std::lock_guard lock(slot_->lock);
  // Returns a copy of the record taken under the lock.
  return slot_->state;
}

void SourceSelector::set_fallback(std::optional<FallbackState> state) {
  std::lock_guard lock(slot_->lock);
  slot_->state = std::move(state);
}

// --- Lookups -------------------------------------------------------------------------

bool SourceSelector::render_endpoint_present(std::string_view endpoint_id) {
  return lists_endpoint(platform_->list_render_endpoints(), endpoint_id);
}

bool SourceSelector::capture_endpoint_present(std::string_view endpoint_id) {
  return lists_endpoint(platform_->list_capture_endpoints(), endpoint_id);
}

std::optional<std::string> SourceSelector::resolve_default_render_endpoint() {
  core::Result<audio::RenderDefaultIds> defaults = platform_->render_default_ids();
  if (!defaults) {
    ZARN_WARN(kPlatformTarget, "render defaults unavailable", display("error", defaults.error()));
    return std::nullopt;
  }
  std::vector<std::string> active;
  // Active render sessions are listed only when the console and communications defaults both exist
  // and differ; otherwise the choice gets an empty list.
  if (defaults->console && defaults->communications &&
      *defaults->console != *defaults->communications) {
    core::Result<std::vector<std::string>> sessions = platform_->list_active_render_sessions();
    if (sessions) {
      active = std::move(*sessions);
    } else {
      ZARN_WARN(kPlatformTarget, "active render sessions unavailable",
                display("error", sessions.error()));
    }
  }
  return audio::choose_default_render_endpoint(defaults->console, defaults->communications, active);
}

SourceSelector::Softphone SourceSelector::look_for_softphone() {
  Softphone found;
  found.session = platform_->find_softphone_session();
  // The name is the file name of the session's image path; with no session found, both stay empty.
  if (found.session) found.name = std::string(audio::image_file_name(found.session->image_path));
  return found;
}

bool SourceSelector::process_loopback_allowed() {
  return !loopback_disabled_->load() && platform_->process_loopback_os_supported();
}

// --- The microphone --------------------------------------------------------------------

std::optional<std::string> SourceSelector::choose_mic_endpoint(
    const std::optional<std::string>& selected) {
  // A present selection wins. Otherwise the default communications capture endpoint is used, and
  // nullopt when there is none or the listing fails.
  if (selected && capture_endpoint_present(*selected)) return selected;
  core::Result<std::vector<audio::AudioEndpoint>> endpoints = platform_->list_capture_endpoints();
  if (!endpoints) return std::nullopt;
  for (const audio::AudioEndpoint& endpoint : *endpoints) {
    if (endpoint.is_default_comms) return endpoint.id;
  }
  return std::nullopt;
}

core::Result<OpenedSource> SourceSelector::open_mic_source(
    const std::optional<std::string>& selected) {
  std::optional<std::string> endpoint_id;
  if (selected) {
    if (capture_endpoint_present(*selected)) {
      endpoint_id = selected;
    } else {
      // An absent selection leaves endpoint_id empty, the same as having no selection at all.
      ZARN_WARN(kPlatformTarget, "selected microphone is not present; using the default");
    }
  }
  return open_source(platform_->make_mic_source(std::move(endpoint_id), mic_capture_options()),
                     std::nullopt, false);
}

// --- The call audio ----------------------------------------------------------------------

core::Result<OpenedSource> SourceSelector::open_system_source(
    const std::optional<std::string>& selected) {
  // Tried in order until one ends the search; the default render endpoint is the last resort.
  static constexpr std::array kAttempts{
      &SourceSelector::try_selected_device,
      &SourceSelector::try_softphone_process,
      &SourceSelector::try_softphone_endpoint,
  };
  SystemSearch search{selected, std::nullopt, std::nullopt};
  core::Result<OpenedSource> opened = [&] {
    for (const auto attempt : kAttempts) {
      // An attempt returns nullopt to pass to the next one. Any result it returns, success or
      // failure, ends the search.
      if (Attempt ended = (this->*attempt)(search)) return std::move(*ended);
    }
    return open_default_endpoint(search);
  }();
  // A failed open leaves the fallback record as it was.
  if (!opened) return opened;
  SystemTarget current = target_of(opened->description);
  // When no attempt recorded a preferred target, the opened one is preferred. For example, after a
  // failed process loopback, Process stays preferred while the endpoint loopback's target becomes
  // current.
  if (!search.preferred) search.preferred = current;
  set_fallback(FallbackState{std::move(*search.preferred), std::move(current),
                             clock_->now() + kFirstRetryDelay, 0});
  return opened;
}

// The device the user selected, when it is present: its failure fails the open.
SourceSelector::Attempt SourceSelector::try_selected_device(SystemSearch& search) {
  if (!search.selected) return std::nullopt;
  const std::string& endpoint_id = *search.selected;
  // An absent selected device is skipped, but a present one that fails to open ends the whole
  // search with that failure.
  if (!render_endpoint_present(endpoint_id)) {
    ZARN_WARN(kPlatformTarget,
              "selected call-audio device is not present; using the automatic choice");
    return std::nullopt;
  }
  core::Result<OpenedSource> result =
      open_source(platform_->make_endpoint_loopback_source(endpoint_id, audio::CaptureOptions{},
                                                           audio::SourceKind::SessionEndpoint),
                  std::nullopt, false);
  if (result) search.preferred = target::Selected{endpoint_id};
  return result;
}

// The softphone's own audio, where process loopback is allowed.
SourceSelector::Attempt SourceSelector::try_softphone_process(SystemSearch& search) {
  const Softphone& found = softphone_of(search);
  if (!found.session || !process_loopback_allowed()) return std::nullopt;
  const std::uint32_t pid = found.session->pid;
  // Set before the open, so that a failure still leaves Process as the preferred target to retry.
  search.preferred = target::Process{pid};
  core::Result<OpenedSource> result = open_source(
      platform_->make_process_loopback_source(pid, audio::CaptureOptions{}), found.name, false);
  if (result) return result;
  if (audio::is_process_loopback_unsupported(result.error())) {
    // An unsupported error switches process loopback off until reset_source_fallback and removes
    // Process from preferred, so it is not retried.
    loopback_disabled_->store(true);
    search.preferred.reset();
    ZARN_WARN(kPlatformTarget, "process loopback unsupported; endpoint loopback for this capture",
              display("pid", pid), display("error", result.error().message()));
  } else {
    ZARN_WARN(kPlatformTarget, "process loopback failed; falling back, will retry",
              display("pid", pid), display("error", result.error().message()));
  }
  return std::nullopt;
}

// The loopback of the softphone's render endpoint.
SourceSelector::Attempt SourceSelector::try_softphone_endpoint(SystemSearch& search) {
  const Softphone& found = softphone_of(search);
  if (!found.session) {
    ZARN_WARN(kPlatformTarget,
              "no softphone render session found; using the active default render endpoint");
    return std::nullopt;
  }
  const std::string& endpoint_id = found.session->endpoint_id;
  core::Result<OpenedSource> result =
      open_source(platform_->make_endpoint_loopback_source(endpoint_id, audio::CaptureOptions{},
                                                           audio::SourceKind::SessionEndpoint),
                  found.name, false);
  // The session endpoint becomes preferred only when no earlier attempt chose a target, even if
  // this open fails.
  if (!search.preferred) search.preferred = target::SessionEndpoint{endpoint_id};
  if (result) return result;
  ZARN_WARN(kPlatformTarget, "session endpoint loopback failed; falling back",
            display("endpoint", endpoint_id), display("error", result.error().message()));
  return std::nullopt;
}

// The last resort: the loopback of the active default render endpoint.
core::Result<OpenedSource> SourceSelector::open_default_endpoint(SystemSearch& search) {
  const Softphone& found = softphone_of(search);
  // The no-softphone flag is set only when the softphone lookup found no session.
  return open_source(platform_->make_endpoint_loopback_source(resolve_default_render_endpoint(),
                                                              audio::CaptureOptions{},
                                                              audio::SourceKind::DefaultEndpoint),
                     found.name, !found.session);
}

const SourceSelector::Softphone& SourceSelector::softphone_of(SystemSearch& search) {
  // The softphone lookup runs at most once per search and is shared by the later attempts.
  if (!search.softphone) search.softphone = look_for_softphone();
  return *search.softphone;
}

SystemPlan SourceSelector::plan_system_target(const std::optional<std::string>& selected,
                                              runtime::Instant now) {
  SystemTarget candidate = [&]() -> SystemTarget {
    // Mirrors the order of open_system_source without opening anything: selected device, softphone
    // process, softphone endpoint, then default endpoint.
    if (selected && render_endpoint_present(*selected)) return target::Selected{*selected};
    const Softphone softphone = look_for_softphone();
    if (softphone.session) {
      if (process_loopback_allowed()) return target::Process{softphone.session->pid};
      return target::SessionEndpoint{softphone.session->endpoint_id};
    }
    return target::DefaultEndpoint{resolve_default_render_endpoint()};
  }();

  SystemPlan plan = [&] {
    std::lock_guard lock(slot_->lock);
    // plan_against reads the fallback record under the lock; the default-endpoint lookup below
    // runs outside it.
    return plan_against(candidate, slot_->state, now);
  }();

  if (auto* single = std::get_if<plan::Single>(&plan)) {
    if (auto* fallback = std::get_if<target::DefaultEndpoint>(&single->target)) {
      // A Single plan to the default endpoint gets a freshly resolved id; a failed resolve keeps
      // the id it already had.
      if (std::optional<std::string> resolved = resolve_default_render_endpoint()) {
        fallback->endpoint_id = std::move(resolved);
      }
    }
  }
  return plan;
}

RetryOutcome SourceSelector::retry_preferred_target(const SystemAction& action,
                                                    const std::optional<std::string>& selected,
                                                    runtime::Instant now) {
  // Keep changes nothing, while Reopen runs the full search again, which rewrites the fallback
  // record on success.
  if (std::holds_alternative<action::Keep>(action)) return outcome::Unchanged{};
  if (std::holds_alternative<action::Reopen>(action)) {
    core::Result<OpenedSource> reopened = open_system_source(selected);
    if (!reopened) return outcome::Failed{std::move(reopened.error())};
    return outcome::Opened{std::move(*reopened)};
  }
  const SystemTarget& preferred = std::get<action::Open>(action).target;
  core::Result<OpenedSource> opened = open_system_target(preferred);
  if (opened) return outcome::Opened{std::move(*opened)};
  ZARN_INFO(kSourcesTarget, "preferred system target still failing; keeping the fallback",
            display("target", debug_text(preferred)), display("error", opened.error()));
  // A failed preferred open keeps the current source and counts the failure against the record at
  // now.
  record_target_retry_failure(now);
  return outcome::Unchanged{};
}

core::Result<OpenedSource> SourceSelector::open_system_target(const SystemTarget& wanted) {
  const Softphone softphone = look_for_softphone();
  const audio::CaptureOptions options{};
  core::Result<OpenedSource> result = std::visit(
      [&](const auto& t) -> core::Result<OpenedSource> {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, target::Process>) {
          core::Result<OpenedSource> r = open_source(
              platform_->make_process_loopback_source(t.pid, options), softphone.name, false);
          if (!r && audio::is_process_loopback_unsupported(r.error())) {
            // As in the search, an unsupported error switches process loopback off.
            loopback_disabled_->store(true);
          }
          return r;
        } else if constexpr (std::is_same_v<T, target::SessionEndpoint>) {
          return open_source(platform_->make_endpoint_loopback_source(
                                 t.endpoint_id, options, audio::SourceKind::SessionEndpoint),
                             softphone.name, false);
        } else if constexpr (std::is_same_v<T, target::DefaultEndpoint>) {
          return open_source(platform_->make_endpoint_loopback_source(
                                 t.endpoint_id, options, audio::SourceKind::DefaultEndpoint),
                             softphone.name, !softphone.session);
        } else {
          // Any other target kind opens as a session-endpoint loopback with no softphone name.
          return open_source(platform_->make_endpoint_loopback_source(
                                 t.endpoint_id, options, audio::SourceKind::SessionEndpoint),
                             std::nullopt, false);
        }
      },
      wanted);
  // Reaching the wanted target ends the fallback, so the record is dropped. A failure leaves it in
  // place for record_target_retry_failure.
  if (result) set_fallback(std::nullopt);
  return result;
}

}  // namespace zarn::host::sources
