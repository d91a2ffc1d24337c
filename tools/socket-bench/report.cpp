/*
 * Turns the runs of every round into printed text. Each run is reduced to CPU microseconds per
 * frame, and spread_of collects a figure across rounds into a median with its range. print_round
 * prints one line per round. print_summary prints the per-path table, splits the gated/Beast
 * ratios by which path ran first, and returns the median of all those ratios, the figure printed
 * beside `limit`.
 */
#include "tools/socket-bench/report.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

namespace zarn::socket_bench {
namespace {

// Formats as median [min..max] with two decimals, e.g. "1.50 [1.20..1.90]"; snprintf truncates
// anything past the 64-byte buffer.
std::string spread_text(const Spread& spread) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f [%.2f..%.2f]", spread.median, spread.min, spread.max);
  return text;
}

// One figure of every round's run of `path`.
template <class Figure>
Spread path_spread(const std::vector<RoundRuns>& rounds, Path path, Figure figure) {
  std::vector<double> values;
  for (const RoundRuns& runs : rounds) values.push_back(figure(runs[path]));
  return spread_of(std::move(values));
}

void print_paths(const std::vector<RoundRuns>& rounds) {
  std::printf("\n%-25s %7s %26s %8s %8s %11s\n", "path (median over rounds)", "frames",
              "CPU us/frame [min..max]", "wall s", "conn ms", "conn CPU ms");
  for (std::size_t i = 0; i < kPathCount; ++i) {
    const Path path = static_cast<Path>(i);
    // The median over rounds of one figure of this path; each call collects and sorts a fresh
    // vector of values.
    const auto figure = [&](auto of) { return path_spread(rounds, path, of).median; };
    // The frames column comes from the first round alone, so `rounds` must not be empty; the
    // connect figures are scaled from seconds to milliseconds.
    std::printf("%-25s %7zu %26s %8.3f %8.2f %11.2f\n", kPathNames[path].data(),
                rounds.front()[path].frames_sent,
                spread_text(path_spread(rounds, path, micros_per_frame)).c_str(),
                figure([](const PathRun& run) { return run.send.wall_seconds; }),
                figure([](const PathRun& run) { return run.connect.wall_seconds * 1e3; }),
                figure([](const PathRun& run) { return run.connect.cpu_seconds * 1e3; }));
  }
}

}  // namespace

double micros_per_frame(const PathRun& run) {
  // Send CPU seconds scaled to microseconds, then divided per frame: 0.5 s over 100000 frames
  // gives 5.0.
  return run.send.cpu_seconds * 1e6 / static_cast<double>(run.frames_sent);
}

Spread spread_of(std::vector<double> values) {
  // Sorting the copy puts min and max at the ends. {3,1,4,2} sorts to {1,2,3,4}, so middle is 2
  // and the median is (2+3)/2 = 2.5; {5,1,3} gives middle 1 and median 3.
  std::ranges::sort(values);
  const std::size_t middle = values.size() / 2;
  const double median =
      values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  return Spread{median, values.front(), values.back()};
}

std::vector<double> ratios(const std::vector<RoundRuns>& rounds, Path numerator, Path denominator) {
  std::vector<double> values;
  for (const RoundRuns& runs : rounds) {
    // Element i of the result belongs to round i, which print_summary relies on to split the
    // rounds by parity.
    values.push_back(micros_per_frame(runs[numerator]) / micros_per_frame(runs[denominator]));
  }
  return values;
}

void print_round(std::size_t index, const RoundRuns& runs, std::span<const Path> ran) {
  std::printf("  round %3zu:", index + 1);
  for (const Path path : ran) {
    std::printf(" %s %.2f", kPathFlags[path].data(), micros_per_frame(runs[path]));
  }
  std::printf(" CPU us/frame");
  // The two counts sum to 2 when gated and beast each appear once in `ran`; otherwise no ratio is
  // printed.
  if (std::ranges::count(ran, kGated) + std::ranges::count(ran, kBeast) == 2) {
    std::printf("; gated / beast %.2f",
                micros_per_frame(runs[kGated]) / micros_per_frame(runs[kBeast]));
  }
  std::printf("\n");
  std::fflush(stdout);
}

double print_summary(const std::vector<RoundRuns>& rounds, double limit) {
  print_paths(rounds);
  const std::vector<double> gated = ratios(rounds, kGated, kBeast);
  std::printf("\n");
  // Even rounds ran gated sends first, odd ones Beast.
  for (const std::size_t parity : {0, 1}) {
    std::vector<double> side;
    for (std::size_t i = parity; i < gated.size(); i += 2) side.push_back(gated[i]);
    // With a single round the odd side is empty, and spread_of needs at least one value.
    if (side.empty()) continue;
    std::printf("  rounds with %s first: %s\n", parity == 0 ? "gated sends" : "Beast",
                spread_text(spread_of(side)).c_str());
  }
  const Spread verdict = spread_of(gated);
  std::printf("ratio ours (gated sends) / Boost.Beast: %s (limit %.2f)\n",
              spread_text(verdict).c_str(), limit);
  std::printf("  informational: ours (gated sends) / Beast in a coroutine %s,\n",
              spread_text(spread_of(ratios(rounds, kGated, kBeastCo))).c_str());
  std::printf("  ours (connection task, with its queue hand-off) / Boost.Beast %s\n",
              spread_text(spread_of(ratios(rounds, kTask, kBeast))).c_str());
  // The verdict is the median over every round, both orders together.
  return verdict.median;
}

}  // namespace zarn::socket_bench
