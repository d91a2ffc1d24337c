#include "session/sources/system_target.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace zarn::host::sources {
namespace {

using audio::SourceDescription;
using audio::SourceKind;
using namespace std::chrono_literals;

TEST(SystemTargetTest, DebugForms) {
  EXPECT_EQ(debug_text(target::Process{4242}), "Process { pid: 4242 }");
  EXPECT_EQ(debug_text(target::SessionEndpoint{"{0.0.0}.\"x\""}),
            R"(SessionEndpoint { endpoint_id: "{0.0.0}.\"x\"" })");
  EXPECT_EQ(debug_text(target::DefaultEndpoint{"e"}),
            R"(DefaultEndpoint { endpoint_id: Some("e") })");
  EXPECT_EQ(debug_text(target::DefaultEndpoint{}), "DefaultEndpoint { endpoint_id: None }");
  EXPECT_EQ(debug_text(target::Selected{"s"}), R"(Selected { endpoint_id: "s" })");
}

TEST(SystemTargetTest, DescriptionsMatchTargets) {
  const SourceDescription process{"process:7", "", 7, SourceKind::Process};
  const SourceDescription session{"ep", "", std::nullopt, SourceKind::SessionEndpoint};
  const SourceDescription fallback{"ep", "", std::nullopt, SourceKind::DefaultEndpoint};
  struct Case {
    SourceDescription description;
    SystemTarget target;
    bool matches;
  };
  const Case cases[] = {
      {process, target::Process{7}, true},
      {process, target::Process{8}, false},
      {session, target::Process{0}, false},
      {fallback, target::DefaultEndpoint{}, true},
      {fallback, target::DefaultEndpoint{"ep"}, true},
      {fallback, target::DefaultEndpoint{"other"}, false},
      {session, target::DefaultEndpoint{}, false},
      {session, target::SessionEndpoint{"ep"}, true},
      {session, target::Selected{"ep"}, true},
      {session, target::Selected{"EP"}, false},
      {fallback, target::SessionEndpoint{"ep"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(description_matches_target(c.description, c.target), c.matches)
        << debug_text(c.target) << " against " << c.description.endpoint_id;
  }
  EXPECT_EQ(target_of(process), SystemTarget{target::Process{7}});
  EXPECT_EQ(target_of(session), SystemTarget{target::SessionEndpoint{"ep"}});
  EXPECT_EQ(target_of(fallback), SystemTarget{target::DefaultEndpoint{"ep"}});
}

TEST(SystemTargetTest, BackOffSaturates) {
  FallbackState state{target::Process{1}, target::DefaultEndpoint{"d"}, runtime::Instant{}, 0};
  const runtime::Instant job = runtime::Instant{} + 1h;
  for (const auto wait : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    record_retry_failure(state, job);
    EXPECT_EQ(state.next_retry, job + wait) << state.attempts;
  }
  state.attempts = std::numeric_limits<std::uint32_t>::max();
  record_retry_failure(state, job);
  EXPECT_EQ(state.attempts, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(state.next_retry, job + 30s);
}

TEST(SystemTargetTest, PlansAndDecisions) {
  const runtime::Instant due = runtime::Instant{} + 1h;
  const FallbackState process_over_session{target::Process{7}, target::SessionEndpoint{"s"}, due,
                                           0};
  const FallbackState session_over_default{target::SessionEndpoint{"s"},
                                           target::DefaultEndpoint{"d"}, due, 0};
  const FallbackState nothing_fell_back{target::Process{7}, target::Process{7}, due, 0};
  const SourceDescription on_session{"s", "", std::nullopt, SourceKind::SessionEndpoint};
  const SourceDescription on_default{"d", "", std::nullopt, SourceKind::DefaultEndpoint};
  const SourceDescription on_process{"process:7", "", 7, SourceKind::Process};

  struct Case {
    const char* name;
    SystemTarget candidate;
    std::optional<FallbackState> held;
    runtime::Instant now;
    SourceDescription in_use;
    SystemAction expected;
  };
  const Case cases[] = {
      {"no record", target::Process{7}, std::nullopt, due, on_session, action::Reopen{}},
      {"not yet due", target::Process{7}, process_over_session, due - 1ms, on_session,
       action::Keep{}},
      {"due", target::Process{7}, process_over_session, due, on_session,
       action::Open{target::Process{7}}},
      {"due, preferred already open", target::Process{7}, process_over_session, due, on_process,
       action::Keep{}},
      {"due, something else open", target::Process{7}, process_over_session, due, on_default,
       action::Reopen{}},
      {"another pid", target::Process{8}, process_over_session, due, on_session, action::Reopen{}},
      {"session over default", target::SessionEndpoint{"s"}, session_over_default, due, on_default,
       action::Open{target::SessionEndpoint{"s"}}},
      {"session over session", target::SessionEndpoint{"s"}, process_over_session, due, on_session,
       action::Keep{}},
      {"nothing fell back", target::Process{7}, nothing_fell_back, due, on_process, action::Keep{}},
      {"selected", target::Selected{"s"}, process_over_session, due, on_session, action::Keep{}},
  };
  for (const Case& c : cases) {
    const SystemPlan plan = plan_against(c.candidate, c.held, c.now);
    const SystemAction got = system_target_matches(c.in_use, false, plan);
    EXPECT_EQ(got.index(), c.expected.index()) << c.name;
    if (const auto* open = std::get_if<action::Open>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<action::Open>(got)) << c.name;
      EXPECT_EQ(std::get<action::Open>(got).target, open->target) << c.name;
    }
    EXPECT_TRUE(std::holds_alternative<action::Reopen>(system_target_matches(c.in_use, true, plan)))
        << c.name;
  }
}

}  // namespace
}  // namespace zarn::host::sources
