#include "session/lateness.hpp"

#include <algorithm>
#include <vector>

#include "audio/reblock.hpp"
#include "core/audio_frame.hpp"

namespace zarn::host {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::int64_t kNanosecondsPerSample = 1'000'000'000 / core::kPipelineSampleRate;
static_assert(1'000'000'000 % core::kPipelineSampleRate == 0);
// A chunk is significantly late when at least 1/200 (0.5 %) of it is.
constexpr U128 kSignificantFactor = 200;
// The newest record is settled (folded into the margin) once it is this old.
constexpr runtime::Duration kSettled = milliseconds(16);
// A pause in arrivals this long ends the current late run.
constexpr runtime::Duration kRunBreak = milliseconds(256);
// A late run whose newest significant record is this old is over.
constexpr runtime::Duration kRunExpiry = seconds(1);
// A run also ends when the lateness grew by 32 ms or more.
constexpr I128 kRunGrowth = 512;
// Sustained lateness asks for the largest lateness among this many newest records:
// about half a second of chunks.
constexpr std::size_t kNewestForSustained = 8;
// Lateness that came back in at least this many separate runs is no chance event.
constexpr std::size_t kMinimumRuns = 3;

bool significantly_late(U128 late, U128 need) {
  return late * kSignificantFactor >= need;
}

// Clears the current late run when it is over, and opens one for a significant record.
void track_run(ChannelStage& stage, LateRecord& record, runtime::Instant now) {
  const std::deque<LateRecord>& history = stage.arrival_history;
  const bool newest_settled = !history.empty() && now - history.back().at >= kSettled;
  if (newest_settled) fold_into_margin(stage, history.back());
  if (history.empty() || now - history.back().at >= kRunBreak) stage.run_started_at.reset();

  if (stage.run_started_at) {
    const LateRecord* newest_significant = nullptr;
    I128 smallest_behind = 0;
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
      const I128 behind = wide(it->behind);
      smallest_behind = it == history.rbegin() ? behind : std::min(smallest_behind, behind);
      if (it->significant) {
        newest_significant = &*it;
        break;
      }
    }
    if (newest_significant == nullptr || now - newest_significant->at >= kRunExpiry) {
      stage.run_started_at.reset();
    } else if (record.significant && newest_settled &&
               wide(record.behind) >= smallest_behind + kRunGrowth) {
      stage.run_started_at.reset();
    }
  }
  if (record.significant) {
    record.starts_run = !stage.run_started_at;
    if (!stage.run_started_at) stage.run_started_at = now;
  }
}

// Lateness in each of the last three whole seconds carried at least 0.5 % of the audio.
bool late_for_three_seconds(const ChannelStage& stage, runtime::Instant now) {
  if (!stage.run_started_at || now - *stage.run_started_at < kSustainedLateness) return false;
  U128 late[3] = {0, 0, 0};
  U128 need[3] = {0, 0, 0};
  for (const LateRecord& record : stage.arrival_history) {
    const auto age = std::chrono::duration_cast<seconds>(now - record.at).count();
    if (age < 0 || age > 2) continue;
    late[age] += record.late;
    need[age] += record.need;
  }
  for (std::size_t k = 0; k < 3; ++k) {
    if (!significantly_late(late[k], need[k])) return false;
  }
  return true;
}

I128 largest_recent_behind(const ChannelStage& stage) {
  const std::deque<LateRecord>& history = stage.arrival_history;
  const std::size_t first =
      history.size() > kNewestForSustained ? history.size() - kNewestForSustained : 0;
  I128 largest = wide(history[first].behind);
  for (std::size_t k = first + 1; k < history.size(); ++k) {
    largest = std::max(largest, wide(history[k].behind));
  }
  return largest;
}

// Repeated late runs that carried most of the lateness: the median of their largest
// `behind` values.
std::optional<I128> repeated_runs_need(const ChannelStage& stage) {
  struct Run {
    I128 behind;
    U128 late;
  };
  std::vector<Run> runs;
  U128 total_need = 0;
  for (const LateRecord& record : stage.arrival_history) {
    total_need += record.need;
    if (!record.significant) continue;
    if (runs.empty() || record.starts_run) {
      runs.push_back(Run{wide(record.behind), record.late});
    } else {
      runs.back().behind = std::max(runs.back().behind, wide(record.behind));
      runs.back().late += record.late;
    }
  }
  if (runs.size() < kMinimumRuns) return std::nullopt;

  std::vector<U128> late_sums;
  std::vector<I128> behinds;
  for (const Run& run : runs) {
    late_sums.push_back(run.late);
    behinds.push_back(run.behind);
  }
  std::sort(late_sums.begin(), late_sums.end());
  U128 all_but_two_largest = 0;
  for (std::size_t k = 0; k + 2 < late_sums.size(); ++k) all_but_two_largest += late_sums[k];
  if (!significantly_late(all_but_two_largest, total_need)) return std::nullopt;
  std::sort(behinds.begin(), behinds.end());
  return behinds[behinds.size() / 2];
}

}  // namespace

[[gnu::hot]] I128 samples_between(runtime::Instant from, runtime::Instant to) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return static_cast<I128>(ns / kNanosecondsPerSample);
}

void fold_into_margin(ChannelStage& stage, const LateRecord& record) {
  const std::uint64_t margin = clamp_u64(static_cast<I128>(record.delay) - wide(record.behind));
  stage.minimum_margin = std::min(stage.minimum_margin.value_or(margin), margin);
}

void forget_arrivals(ChannelStage& stage) {
  if (!stage.arrival_history.empty()) fold_into_margin(stage, stage.arrival_history.back());
  stage.arrival_history.clear();
  stage.run_started_at.reset();
}

[[gnu::hot]] std::optional<std::uint64_t> record_arrival(ChannelStage& stage, I128 replay_floor,
                                                         std::uint64_t playout_delay, I128 position,
                                                         I128 end, runtime::Instant now) {
  const I128 start = std::max(position, replay_floor);
  LateRecord record;
  record.at = now;
  record.delay = playout_delay;
  record.need = clamp_u64(end - start);
  record.late = clamp_u64(
      std::clamp<I128>(static_cast<I128>(stage.cursor) - start - static_cast<I128>(playout_delay),
                       0, static_cast<I128>(record.need)));
  record.behind = narrow(samples_between(stage.started_at, now) - start -
                         static_cast<I128>(audio::kChunkSamples));
  record.significant = significantly_late(record.late, record.need);

  track_run(stage, record, now);
  stage.arrival_history.push_back(record);
  while (now - stage.arrival_history.front().at > kArrivalHistorySpan) {
    stage.arrival_history.pop_front();
  }
  if (!record.significant) return std::nullopt;

  std::optional<I128> need;
  if (late_for_three_seconds(stage, now)) {
    need = largest_recent_behind(stage);
  } else {
    need = repeated_runs_need(stage);
  }
  if (!need) return std::nullopt;
  return clamp_u64(*need);
}

}  // namespace zarn::host
