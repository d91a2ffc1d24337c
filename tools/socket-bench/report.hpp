#pragma once

// The paths the benchmark runs, the figures of each round and the summary over rounds:
// per path the median [min..max] of CPU per frame, and per round the ratio of our gated
// sends to Beast's loop, which the verdict takes the median of.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "tools/socket-bench/measure.hpp"

namespace zarn::socket_bench {

enum Path : std::size_t { kTask, kGated, kBeast, kBeastCo, kPathCount };

inline constexpr std::array<std::string_view, kPathCount> kPathNames{
    "ours, connection task", "ours, gated sends", "Boost.Beast", "Boost.Beast, coroutine"};
// Short names, as --only takes them.
inline constexpr std::array<std::string_view, kPathCount> kPathFlags{"task", "gated", "beast",
                                                                     "beast-co"};

// One round: a run of every path.
using RoundRuns = std::array<PathRun, kPathCount>;

double micros_per_frame(const PathRun& run);

struct Spread {
  double median = 0;
  double min = 0;
  double max = 0;
};
// The median (of the middle two for an even count), least and greatest; `values` not empty.
Spread spread_of(std::vector<double> values);

// CPU per frame of `numerator` over that of `denominator`, one value per round.
std::vector<double> ratios(const std::vector<RoundRuns>& rounds, Path numerator, Path denominator);

// One line for a round: the CPU per frame of each of `ran`, in that order, then the ratio
// gated / beast when both ran.
void print_round(std::size_t index, const RoundRuns& runs, std::span<const Path> ran);

// The summary over all rounds; returns the median ratio gated / beast.
double print_summary(const std::vector<RoundRuns>& rounds, double limit);

}  // namespace zarn::socket_bench
