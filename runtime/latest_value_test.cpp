#include "runtime/latest_value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace zarn::runtime {
namespace {

enum class Status { Idle, Capturing, Stopped };

TEST(LatestValueTest, EqualValueIsNotStored) {
  auto [tx, rx] = LatestValue<Status>::make(Status::Idle);
  EXPECT_EQ(rx.read(), Status::Idle);
  EXPECT_FALSE(tx.offer(Status::Idle));
  EXPECT_EQ(rx.version(), 0u);

  EXPECT_TRUE(tx.offer(Status::Capturing));
  EXPECT_FALSE(tx.offer(Status::Capturing));
  EXPECT_EQ(rx.version(), 1u);
  EXPECT_EQ(rx.read(), Status::Capturing);
}

TEST(LatestValueTest, ReaderSeesOnlyTheLatestAndEachChangeOnce) {
  auto [tx, rx] = LatestValue<Status>::make(Status::Idle);
  EXPECT_FALSE(rx.read_if_changed());  // nothing stored since the cell was made

  tx.offer(Status::Capturing);
  tx.offer(Status::Stopped);  // the reader never sees Capturing
  EXPECT_EQ(rx.read_if_changed(), Status::Stopped);
  EXPECT_FALSE(rx.read_if_changed());

  tx.offer(Status::Stopped);  // equal: no change to report
  EXPECT_FALSE(rx.read_if_changed());
  tx.offer(Status::Idle);
  tx.offer(Status::Stopped);  // back to the value last read, but it was stored again
  EXPECT_EQ(rx.read_if_changed(), Status::Stopped);
}

TEST(LatestValueTest, OffersFromAnotherThreadArrive) {
  auto [tx, rx] = LatestValue<std::string>::make("idle");
  std::thread sender([tx = tx] {
    for (int i = 0; i < 1000; ++i) tx.offer(std::to_string(i));
  });
  sender.join();
  EXPECT_EQ(rx.read(), "999");
  EXPECT_EQ(rx.version(), 1000u);
}

}  // namespace
}  // namespace zarn::runtime
