#pragma once

// Which sources a capture opens: the microphone endpoint, and the call audio through its
// ladder (per-process loopback of the softphone, then loopback of the endpoint carrying
// the softphone's session, then of the active default render endpoint), with the record of
// what it had to fall back from and the retries of that preferred target.
//
// A `SourceSelector` is a handle: copies share the process-loopback-disabled flag and the
// fallback slot. The session keeps one and hands each blocking job a copy taken when the
// job starts; `reset_source_fallback` gives the session's selector new state objects
// instead of clearing them, so a job left over from an earlier capture can only write into
// state that the new capture no longer reads.
//
// The state operations are quick and may run on the loop. The others enumerate devices or
// open sources: run them on the blocking pool. The fallback lock is held only for short
// reads and replacements, never while a device is listed or opened.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "audio/capture/sources.hpp"
#include "audio/delivery.hpp"
#include "core/error.hpp"
#include "runtime/clock.hpp"
#include "session/sources/source_platform.hpp"
#include "session/sources/system_target.hpp"

namespace zarn::host::sources {

// What a successful open hands the session. Destroying it stops the source (a join: do it
// on the blocking pool).
struct OpenedSource {
  audio::SourceDescription description;  // read right after the start
  // The softphone's image file name when the open found its render session.
  std::optional<std::string> softphone_name;
  std::unique_ptr<audio::CaptureSource> source;
  audio::AudioEventQueue::Receiver events;
  // The call audio is the default render endpoint because no softphone session was found.
  bool no_softphone = false;
};

namespace outcome {
struct Unchanged {};
struct Opened {
  OpenedSource source;
};
struct Failed {
  core::Error error;
};
}  // namespace outcome
using RetryOutcome = std::variant<outcome::Unchanged, outcome::Opened, outcome::Failed>;

// The microphone's invalidation threshold and idle timeout; call-audio sources get neither.
audio::CaptureOptions mic_capture_options();

class SourceSelector {
 public:
  // A selector with the flag false and an empty slot. `clock` is the steady clock the
  // retry instants are on; it must outlive every copy.
  SourceSelector(std::shared_ptr<SourcePlatform> platform, const runtime::Clock& clock);

  // --- State: quick, never touch a device --------------------------------------------
  void reset_source_fallback();
  void disable_process_loopback();
  void retry_preferred_target_now(runtime::Instant now);
  void record_target_retry_failure(runtime::Instant job_started);
  bool process_loopback_disabled() const;
  std::optional<FallbackState> fallback_state() const;

  // --- Blocking ----------------------------------------------------------------------
  std::optional<std::string> choose_mic_endpoint(const std::optional<std::string>& selected);
  [[nodiscard]] core::Result<OpenedSource> open_mic_source(
      const std::optional<std::string>& selected);
  [[nodiscard]] core::Result<OpenedSource> open_system_source(
      const std::optional<std::string>& selected);
  SystemPlan plan_system_target(const std::optional<std::string>& selected, runtime::Instant now);
  RetryOutcome retry_preferred_target(const SystemAction& action,
                                      const std::optional<std::string>& selected,
                                      runtime::Instant now);
  [[nodiscard]] core::Result<OpenedSource> open_system_target(const SystemTarget& target);

  bool render_endpoint_present(std::string_view endpoint_id);
  bool capture_endpoint_present(std::string_view endpoint_id);
  std::optional<std::string> resolve_default_render_endpoint();

  SourcePlatform& platform() const { return *platform_; }

 private:
  struct Slot {
    std::mutex lock;  // the fallback lock
    std::optional<FallbackState> state;
  };

  struct Softphone {
    std::optional<audio::RenderSession> session;
    std::optional<std::string> name;  // the session's image file name
  };
  Softphone look_for_softphone();

  // One call-audio open: the target a retry comes back to when what opens is a fallback
  // (unset: what opens), and the softphone, looked for once when the selected device is
  // not the one that opens.
  struct SystemSearch {
    const std::optional<std::string>& selected;
    std::optional<SystemTarget> preferred;
    std::optional<Softphone> softphone;
  };
  // An attempt's outcome: nothing passes to the next attempt; a result ends the search
  // with the source it opened or the error that fails the open.
  using Attempt = std::optional<core::Result<OpenedSource>>;
  Attempt try_selected_device(SystemSearch& search);
  Attempt try_softphone_process(SystemSearch& search);
  Attempt try_softphone_endpoint(SystemSearch& search);
  core::Result<OpenedSource> open_default_endpoint(SystemSearch& search);
  const Softphone& softphone_of(SystemSearch& search);
  bool process_loopback_allowed();
  void set_fallback(std::optional<FallbackState> state);

  std::shared_ptr<SourcePlatform> platform_;
  const runtime::Clock* clock_;
  std::shared_ptr<std::atomic<bool>> loopback_disabled_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace zarn::host::sources
