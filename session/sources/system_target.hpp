#pragma once

// What the call audio should be captured from, and the pure rules of choosing it: matching
// an open source against a target, planning a re-bind against the recorded fallback, the
// decision that follows, and the back-off of a preferred target that keeps failing.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "audio/capture/sources.hpp"
#include "runtime/clock.hpp"

namespace zarn::host::sources {

namespace target {
// Per-process loopback of the softphone.
struct Process {
  std::uint32_t pid = 0;
  bool operator==(const Process&) const = default;
};
// Endpoint loopback of the render endpoint carrying the softphone's audio session.
struct SessionEndpoint {
  std::string endpoint_id;
  bool operator==(const SessionEndpoint&) const = default;
};
// Endpoint loopback of the default render endpoint; none: the communications default,
// looked up when the source opens.
struct DefaultEndpoint {
  std::optional<std::string> endpoint_id;
  bool operator==(const DefaultEndpoint&) const = default;
};
// Endpoint loopback of the render endpoint the user selected.
struct Selected {
  std::string endpoint_id;
  bool operator==(const Selected&) const = default;
};
}  // namespace target

using SystemTarget = std::variant<target::Process, target::SessionEndpoint, target::DefaultEndpoint,
                                  target::Selected>;

// `Process { pid: 4242 }`, `SessionEndpoint { endpoint_id: ".." }`,
// `DefaultEndpoint { endpoint_id: Some("..") }` / `DefaultEndpoint { endpoint_id: None }`,
// `Selected { endpoint_id: ".." }`.
std::string debug_text(const SystemTarget& target);

// Whether an open source captures `target` (ids compared byte for byte; a selected device
// is opened as, and recognised by, the kind SessionEndpoint).
bool description_matches_target(const audio::SourceDescription& description,
                                const SystemTarget& target);

// The target an opened source stands for: Process with its pid (0 without one),
// SessionEndpoint with its id, anything else DefaultEndpoint with its id.
SystemTarget target_of(const audio::SourceDescription& description);

// What the automatic choice wanted, what is open instead, and when to try again.
struct FallbackState {
  SystemTarget preferred;
  SystemTarget current;
  runtime::Instant next_retry;
  std::uint32_t attempts = 0;  // failed retries since recorded; saturates
  bool operator==(const FallbackState&) const = default;
};

// How long after the n-th failed retry (n >= 1) the next one falls due: 1, 2, 4, 8, 16,
// then 30 s.
runtime::Duration retry_backoff(std::uint32_t attempts);

// One more failed retry, started at `job_started`.
void record_retry_failure(FallbackState& state, runtime::Instant job_started);

namespace plan {
struct Single {
  SystemTarget target;
};
// The preferred target is due again; `fallback` is what is open now.
struct Retry {
  SystemTarget preferred;
  SystemTarget fallback;
};
}  // namespace plan
using SystemPlan = std::variant<plan::Single, plan::Retry>;

// The plan for `candidate` (what the automatic choice would open now) against the held
// fallback state: the fallback in use while a retry is not yet due, a Retry once it is, and
// the candidate itself whenever the state does not pair it with a fallback.
SystemPlan plan_against(const SystemTarget& candidate, const std::optional<FallbackState>& held,
                        runtime::Instant now);

namespace action {
struct Keep {};
struct Reopen {};
struct Open {
  SystemTarget target;
};
}  // namespace action
using SystemAction = std::variant<action::Keep, action::Reopen, action::Open>;

// What to do with the open call-audio source under `plan`; `force` always re-opens.
SystemAction system_target_matches(const audio::SourceDescription& in_use, bool force,
                                   const SystemPlan& plan);

}  // namespace zarn::host::sources
