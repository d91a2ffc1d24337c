/*
 * Tests the simulated process calls: the executable path read from an empty machine, from a
 * machine that sets exe_path, and under an injected failure, and that fill_random gives two
 * different, non-zero 32-byte buffers and accepts an empty span.
 */
#include "platform/api/process.hpp"

#include <gtest/gtest.h>

#include <array>

#include "platform/api/random.hpp"
#include "platform/sim/machine.hpp"

namespace zarn::platform {
namespace {

TEST(SimProcess, ExecutablePath) {
  sim::ScopedMachine scoped(sim::Machine{});
  const auto real = current_exe_path();
  ASSERT_TRUE(real);
  EXPECT_TRUE(real->is_absolute());
  EXPECT_EQ(real->filename(), "zarn_unit_tests");

  sim::Machine machine;
  machine.exe_path = "/opt/zarn/zarn-tavrel-cli";
  sim::ScopedMachine placed(std::move(machine));
  EXPECT_EQ(current_exe_path(), std::filesystem::path("/opt/zarn/zarn-tavrel-cli"));
  // The injected failure's code, 5, comes back as the error code of the next CurrentExePath call.
  sim::fail_next(sim::Call::CurrentExePath, 5);
  EXPECT_EQ(current_exe_path().error().code, 5u);
}

TEST(SimProcess, RandomBytesDiffer) {
  std::array<std::byte, 32> first{};
  std::array<std::byte, 32> second{};
  fill_random(first);
  fill_random(second);
  EXPECT_NE(first, second);
  EXPECT_NE(first, (std::array<std::byte, 32>{}));
  fill_random(std::span<std::byte>());  // nothing to fill is fine
}

}  // namespace
}  // namespace zarn::platform
