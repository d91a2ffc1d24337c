/*
 * Tests that the first thread to check owns the checker and that copies keep that owner. Also
 * tests that a check from another thread ends the process with the owner message.
 */
#include "runtime/thread_checker.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zarn::runtime {
namespace {

TEST(ThreadCheckerTest, TheFirstThreadOwnsItAndACopyKeepsTheOwner) {
  ThreadChecker checker;
  checker.check();
  checker.check();
  ThreadChecker copy = checker;
  copy.check();
}

TEST(ThreadCheckerDeathTest, AnotherThreadStopsTheProcess) {
  // With checks compiled out, check does nothing and the death could never happen.
  if (!kThreadChecksEnabled) GTEST_SKIP() << "checks are compiled out of this build";
  ThreadChecker checker;
  checker.check();
  EXPECT_DEATH(
      {
        std::thread other([&checker] { checker.check(); });
        other.join();
      },
      "does not own this object");
}

TEST(ThreadCheckerDeathTest, AMovedObjectStaysBoundToItsThread) {
  if (!kThreadChecksEnabled) GTEST_SKIP() << "checks are compiled out of this build";
  ThreadChecker checker;
  checker.check();
  // No move constructor is declared, so this uses the copy constructor, which copies the owner.
  ThreadChecker moved = std::move(checker);
  EXPECT_DEATH(
      {
        std::thread other([&moved] { moved.check(); });
        other.join();
      },
      "does not own this object");
}

}  // namespace
}  // namespace zarn::runtime
