#include "app/single_instance.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/testing/log_capture.hpp"
#include "platform/sim/machine.hpp"

namespace zarn::host {
namespace {

namespace sim = platform::sim;

// A simulated machine whose process token carries this logon SID member ("logon_sid"
// as JSON text: a string, or null for a token without one).
sim::Machine machine_with_sid(const std::string& member) {
  auto machine = sim::parse_machine("{" + member + "}");
  EXPECT_TRUE(machine) << (machine ? "" : machine.error().full());
  return machine ? *machine : sim::Machine{};
}

// A logon SID that no other test (or concurrently running test process) uses: the
// simulated mutex stays held by this process until it ends.
std::string fresh_sid(std::string_view tag) {
  static int counter = 0;
  return "S-1-5-5-" + std::to_string(::getpid()) + "-" + std::string(tag) +
         std::to_string(++counter);
}

TEST(SessionMutexTest, SecondHostOfTheSameLogonSessionFindsItHeld) {
  const std::string sid = fresh_sid("1");
  sim::ScopedMachine machine(machine_with_sid(R"("logon_sid":")" + sid + "\""));
  core::testing::LogCapture log;

  const SessionMutex first = acquire_session_mutex();
  EXPECT_EQ(first.kind, SessionMutex::Kind::Acquired);
  EXPECT_FALSE(first.error);
  EXPECT_TRUE(log.records().empty());

  // The first host never owns or waits on the mutex; its existence is the lock.
  const SessionMutex second = acquire_session_mutex();
  EXPECT_EQ(second.kind, SessionMutex::Kind::HeldElsewhere);
  EXPECT_FALSE(second.error);
  const auto held = log.find("another host holds the session mutex");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].level, core::log::Level::Info);
  EXPECT_EQ(held[0].text(), "another host holds the session mutex mutex=Global\\ZarnTavrel-" + sid);
}

TEST(SessionMutexTest, DifferentLogonSessionsBothAcquire) {
  for (const std::string& sid : {fresh_sid("2"), fresh_sid("2")}) {
    sim::ScopedMachine machine(machine_with_sid(R"("logon_sid":")" + sid + "\""));
    EXPECT_EQ(acquire_session_mutex().kind, SessionMutex::Kind::Acquired) << sid;
  }
}

TEST(SessionMutexTest, TokenProblemsMakeTheMutexUnavailable) {
  struct Case {
    std::string member;
    std::string error;
  };
  const Case cases[] = {
      {R"("logon_sid":null)", "token has no logon SID"},
      {R"("logon_sid":"")", "empty logon SID"},
      {R"("logon_sid_error":5)", "Access is denied. (os error 5)"},
  };
  for (const auto& c : cases) {
    sim::ScopedMachine machine(machine_with_sid(c.member));
    const SessionMutex mutex = acquire_session_mutex();
    EXPECT_EQ(mutex.kind, SessionMutex::Kind::Unavailable) << c.member;
    ASSERT_TRUE(mutex.error) << c.member;
    EXPECT_EQ(mutex.error->full(), c.error);
  }
}

}  // namespace
}  // namespace zarn::host
