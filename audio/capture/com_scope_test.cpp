/*
 * Checks ComScope against the simulated machine's COM counters: a balanced undo after S_OK and
 * S_FALSE, no undo in a single-threaded apartment, and errors that carry the code.
 */
#include "audio/capture/com_scope.hpp"

#include <gtest/gtest.h>

#include "platform/api/core_audio.hpp"
#include "platform/sim/core_audio.hpp"
#include "platform/sim/machine.hpp"

namespace zarn::audio {
namespace {

namespace sim = platform::sim;

TEST(ComScope, UndoesOnlyItsOwnInitialization) {
  sim::ScopedMachine machine(sim::Machine{});
  // The counters are taken as baselines, so the checks measure only this test's calls.
  const auto outstanding = sim::com_initializations_outstanding();
  const auto unbalanced = sim::com_unbalanced_uninitializations();
  {
    auto first = ComScope::enter();  // S_OK
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->owns_initialization());
    auto nested = ComScope::enter();  // S_FALSE: initialised the same way already
    ASSERT_TRUE(nested.has_value());
    // S_FALSE is a success too, so the nested scope also owns an initialisation, and both are
    // undone on leaving the block.
    EXPECT_TRUE(nested->owns_initialization());
    EXPECT_EQ(sim::com_initializations_outstanding(), outstanding + 2);
  }
  EXPECT_EQ(sim::com_initializations_outstanding(), outstanding);
  {
    // A thread in a single-threaded apartment carries on and never uninitialises.
    sim::ScopedSingleThreadedApartment sta;
    auto apartment = ComScope::enter();
    ASSERT_TRUE(apartment.has_value());
    // RPC_E_CHANGED_MODE leaves the scope non-owning, so the unbalanced-uninitialise counter stays
    // put.
    EXPECT_FALSE(apartment->owns_initialization());
  }
  EXPECT_EQ(sim::com_initializations_outstanding(), outstanding);
  EXPECT_EQ(sim::com_unbalanced_uninitializations(), unbalanced);
}

TEST(ComScope, OtherFailuresAreErrorsWithTheCode) {
  sim::ScopedMachine machine(sim::Machine{});
  const auto outstanding = sim::com_initializations_outstanding();
  // Any code other than RPC_E_CHANGED_MODE fails enter, and no initialisation is left outstanding.
  sim::fail_next(sim::Call::CoInitializeEx, 0x8007000E);
  const auto apartment = ComScope::enter();
  ASSERT_FALSE(apartment.has_value());
  EXPECT_EQ(apartment.error().full(), "CoInitializeEx failed: 0x8007000E");
  EXPECT_EQ(sim::com_initializations_outstanding(), outstanding);
}

}  // namespace
}  // namespace zarn::audio
