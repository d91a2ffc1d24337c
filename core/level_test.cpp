#include "core/level.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace zarn::core {
namespace {

using Samples = std::vector<std::int16_t>;

TEST(LevelMeter, WindowIsRateTimesMillisecondsAtLeastOne) {
  struct Case {
    std::uint32_t rate, ms;
    std::size_t window;
  };
  for (const Case& c : {Case{16000, 250, 4000}, Case{1, 1, 1}, Case{48000, 10, 480},
                        Case{0, 250, 1}, Case{999, 1, 1}, Case{44100, 3, 132},
                        // rate x ms is 2^32: a 32-bit product would wrap to 0
                        Case{2'147'483'648u, 2, 4'294'967}}) {
    EXPECT_EQ(LevelMeter(c.rate, c.ms).window(), c.window) << c.rate << " Hz, " << c.ms << " ms";
  }
}

TEST(LevelMeter, FullScaleThenSilenceOverTheWindow) {
  LevelMeter meter(16000, 250);
  EXPECT_EQ(meter.rms(), 0.0f);
  meter.push(Samples(4000, 32767));
  EXPECT_EQ(meter.rms(), 1.0f);
  meter.push(Samples(4000, 0));
  EXPECT_EQ(meter.rms(), 0.0f);
}

TEST(LevelMeter, MeanRunsOverPushedSamplesUntilTheWindowFills) {
  LevelMeter meter(16000, 250);
  meter.push(Samples(1000, 16384));
  EXPECT_NEAR(meter.rms(), 16384.0 / 32767.0, 1e-6);  // over 1000, not 4000
  meter.push(Samples(3000, 0));
  EXPECT_NEAR(meter.rms(), std::sqrt(1000.0 / 4000.0) * 16384.0 / 32767.0, 1e-6);
}

TEST(LevelMeter, SlidesOverTheMostRecentSamples) {
  LevelMeter meter(4000, 1);  // window of 4
  meter.push(Samples{30000, 30000, 30000, 30000});
  EXPECT_NEAR(meter.rms(), 30000.0 / 32767.0, 1e-6);
  meter.push(Samples{0, 0});  // two of the four leave the window
  EXPECT_NEAR(meter.rms(), std::sqrt(2.0 * 30000.0 * 30000.0 / 4.0) / 32767.0, 1e-6);
  meter.push(Samples{});  // changes nothing
  EXPECT_NEAR(meter.rms(), std::sqrt(2.0 * 30000.0 * 30000.0 / 4.0) / 32767.0, 1e-6);
  // A push longer than the window keeps only its last four samples.
  meter.push(Samples{32767, 32767, 32767, 100, -100, 100, -100});
  EXPECT_NEAR(meter.rms(), 100.0 / 32767.0, 1e-6);
}

TEST(LevelMeter, CapsAtOne) {
  LevelMeter meter(1, 1);
  meter.push(Samples{-32768});
  EXPECT_EQ(meter.rms(), 1.0f);
}

}  // namespace
}  // namespace zarn::core
