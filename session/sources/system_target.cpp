/*
 * Holds the pure rules for choosing the call-audio target: text for logs, matching an open
 * source's description against a target, mapping a description back to a target, and the retry
 * back-off. `plan_against` reads a held `FallbackState` and the time and yields Single or Retry.
 * `system_target_matches` then turns that plan and the source in use into Keep, Reopen or Open.
 * `record_retry_failure` advances the attempts and due instant that the due test reads. Nothing
 * here holds state; every function works only on its arguments.
 */
#include "session/sources/system_target.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/log.hpp"

namespace zarn::host::sources {

namespace {

// Merges the lambdas into one visitor so each `std::visit` covers every alternative.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Uses the log module's debug quoting so ids look the same as in other log text.
std::string quoted(std::string_view text) {
  return core::log::debug_quoted(text);
}

}  // namespace

std::string debug_text(const SystemTarget& target) {
  return std::visit(
      Overload{
          [](const target::Process& t) { return fmt::format("Process {{ pid: {} }}", t.pid); },
          [](const target::SessionEndpoint& t) {
            return fmt::format("SessionEndpoint {{ endpoint_id: {} }}", quoted(t.endpoint_id));
          },
          [](const target::DefaultEndpoint& t) {
            // An unset id prints as None, a set one as Some with the quoted id.
            const std::string id = t.endpoint_id ? "Some(" + quoted(*t.endpoint_id) + ")" : "None";
            return fmt::format("DefaultEndpoint {{ endpoint_id: {} }}", id);
          },
          [](const target::Selected& t) {
            return fmt::format("Selected {{ endpoint_id: {} }}", quoted(t.endpoint_id));
          },
      },
      target);
}

bool description_matches_target(const audio::SourceDescription& description,
                                const SystemTarget& target) {
  using audio::SourceKind;
  return std::visit(Overload{
                        [&](const target::Process& t) {
                          return description.kind == SourceKind::Process &&
                                 description.pid == t.pid;
                        },
                        [&](const target::DefaultEndpoint& t) {
                          // An unset id matches any default-endpoint source; a set one must equal
                          // its id.
                          return description.kind == SourceKind::DefaultEndpoint &&
                                 (!t.endpoint_id || *t.endpoint_id == description.endpoint_id);
                        },
                        [&](const target::SessionEndpoint& t) {
                          return description.kind == SourceKind::SessionEndpoint &&
                                 t.endpoint_id == description.endpoint_id;
                        },
                        [&](const target::Selected& t) {
                          // A selected device opens with the kind SessionEndpoint, so Selected and
                          // SessionEndpoint with the same id match the same source.
                          return description.kind == SourceKind::SessionEndpoint &&
                                 t.endpoint_id == description.endpoint_id;
                        },
                    },
                    target);
}

SystemTarget target_of(const audio::SourceDescription& description) {
  switch (description.kind) {
    case audio::SourceKind::Process:
      // A process description without a pid maps to pid 0.
      return target::Process{description.pid.value_or(0)};
    case audio::SourceKind::SessionEndpoint:
      return target::SessionEndpoint{description.endpoint_id};
    // Capture and DefaultEndpoint both fall through to DefaultEndpoint with the description's id.
    case audio::SourceKind::Capture:
    case audio::SourceKind::DefaultEndpoint:
      break;
  }
  return target::DefaultEndpoint{description.endpoint_id};
}

runtime::Duration retry_backoff(std::uint32_t attempts) {
  // attempts 0 or 1 give exponent 0 (1 s), 3 gives 4 s, 6 gives exponent 5 (32 s, capped to 30),
  // and anything above also gives 30 s.
  const std::uint32_t exponent = std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 5);
  const std::int64_t seconds = std::min<std::int64_t>(std::int64_t{1} << exponent, 30);
  return std::chrono::seconds(seconds);
}

void record_retry_failure(FallbackState& state, runtime::Instant job_started) {
  // Saturating keeps the count from wrapping to 0, which would shrink the wait back to 1 s.
  if (state.attempts < std::numeric_limits<std::uint32_t>::max()) ++state.attempts;
  // Counted from when the failed job started, not from when it ended.
  state.next_retry = job_started + retry_backoff(state.attempts);
}

namespace {

// A process preferred target is only retried while an endpoint stands in for it.
bool is_endpoint_fallback(const SystemTarget& current) {
  return std::holds_alternative<target::SessionEndpoint>(current) ||
         std::holds_alternative<target::DefaultEndpoint>(current);
}

SystemPlan due_test(const SystemTarget& candidate, const FallbackState& held,
                    runtime::Instant now) {
  // Before the due instant, the fallback already open stays the plan.
  if (now < held.next_retry) return plan::Single{held.current};
  return plan::Retry{candidate, held.current};
}

}  // namespace

SystemPlan plan_against(const SystemTarget& candidate, const std::optional<FallbackState>& held,
                        runtime::Instant now) {
  // Equal indices guarantee that the `std::get` calls below hold the alternative they read.
  if (!held || candidate.index() != held->preferred.index()) return plan::Single{candidate};
  if (const auto* process = std::get_if<target::Process>(&candidate)) {
    if (std::get<target::Process>(held->preferred).pid == process->pid &&
        is_endpoint_fallback(held->current)) {
      return due_test(candidate, *held, now);
    }
  } else if (const auto* session = std::get_if<target::SessionEndpoint>(&candidate)) {
    if (std::get<target::SessionEndpoint>(held->preferred).endpoint_id == session->endpoint_id &&
        std::holds_alternative<target::DefaultEndpoint>(held->current)) {
      return due_test(candidate, *held, now);
    }
  }
  // Same kind but another pid or id, or a current that is no fallback (such as preferred equal to
  // current), plans the candidate as is.
  return plan::Single{candidate};
}

SystemAction system_target_matches(const audio::SourceDescription& in_use, bool force,
                                   const SystemPlan& plan) {
  if (force) return action::Reopen{};
  if (const auto* single = std::get_if<plan::Single>(&plan)) {
    if (description_matches_target(in_use, single->target)) return action::Keep{};
    return action::Reopen{};
  }
  const auto& retry = std::get<plan::Retry>(plan);
  // On the fallback: open the preferred target. Already on the preferred one: keep it. On anything
  // else: reopen.
  if (description_matches_target(in_use, retry.fallback)) return action::Open{retry.preferred};
  if (description_matches_target(in_use, retry.preferred)) return action::Keep{};
  return action::Reopen{};
}

}  // namespace zarn::host::sources
