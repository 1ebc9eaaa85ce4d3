/*
 * Runs an operation and its baseline back to back for a number of rounds and reduces the runs to
 * median times and mean RPMB traffic. Compare drives the rounds, Once makes a single run, and
 * TrafficBetween turns a run's two statistics readings into its traffic. The baseline contributes
 * only its time to the result. A run that fails throws, and the rounds already made are lost with
 * it.
 */
#include "bench/support/Interleaved.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

namespace Bench {

namespace {

// Takes a copy because nth_element reorders it. An even count gives the upper of the two middle
// values: 4, 1, 3, 2 gives 3.
double Median(std::vector<double> Values) {
  if (Values.empty())
    return 0;
  const auto Middle = Values.begin() + static_cast<std::ptrdiff_t>(Values.size() / 2);
  std::nth_element(Values.begin(), Middle, Values.end());
  return *Middle;
}

struct Run {
  double Nanoseconds = 0;
  Platform::RpmbStatistics Before, After;
};

Run Once(const std::string &What, const Operation &Timed, const RpmbReader &Counts) {
  Timed.Prepare();
  Run Made;
  // Both readings of the counts lie outside the two clock readings, so their cost is not timed.
  Made.Before = Counts();
  const auto Start = std::chrono::steady_clock::now();
  const EFI_STATUS Status = Timed.Run();
  const auto End = std::chrono::steady_clock::now();
  Made.After = Counts();
  if (Status != EFI_SUCCESS)
    throw std::runtime_error(What + " failed with status " + std::to_string(Status));
  Timed.Tidy();
  Made.Nanoseconds = std::chrono::duration<double, std::nano>(End - Start).count();
  return Made;
}

} // namespace

// Both readings must come from one service, Before first: the counters are unsigned and a later
// Before would wrap.
RpmbTraffic TrafficBetween(const Platform::RpmbStatistics &Before,
                           const Platform::RpmbStatistics &After) {
  RpmbTraffic Traffic;
  Traffic.Reads = static_cast<double>(After.Reads - Before.Reads);
  Traffic.Writes = static_cast<double>(After.Writes - Before.Writes);
  Traffic.ReadBytes = static_cast<double>(After.ReadBytes - Before.ReadBytes);
  Traffic.WriteBytes = static_cast<double>(After.WriteBytes - Before.WriteBytes);
  Traffic.FewestWrites = Traffic.MostWrites = After.Writes - Before.Writes;
  return Traffic;
}

Comparison Compare(const std::string &What, const Operation &Measured, const Operation &Baseline,
                   unsigned Rounds, const RpmbReader &Counts) {
  std::vector<double> Times, BaselineTimes, Ratios;
  Comparison Result;
  for (unsigned Round = 0; Round < Rounds; Round++) {
    Run Base, Made;
    if (Round % 2 == 0) {
      Base = Once(What + "'s baseline", Baseline, Counts);
      Made = Once(What, Measured, Counts);
    } else {
      Made = Once(What, Measured, Counts);
      Base = Once(What + "'s baseline", Baseline, Counts);
    }
    Times.push_back(Made.Nanoseconds);
    BaselineTimes.push_back(Base.Nanoseconds);
    // The ratio is taken per round, before any median. Times 10, 20, 30 against 10, 5, 30 give
    // ratios 1, 4, 1 and a median of 1, where the medians alone would give 20 / 10 = 2.
    Ratios.push_back(Made.Nanoseconds / Base.Nanoseconds);
    const RpmbTraffic Traffic = TrafficBetween(Made.Before, Made.After);
    Result.Rpmb.Reads += Traffic.Reads;
    Result.Rpmb.Writes += Traffic.Writes;
    Result.Rpmb.ReadBytes += Traffic.ReadBytes;
    Result.Rpmb.WriteBytes += Traffic.WriteBytes;
    // The first round sets the minimum, since a minimum starting from 0 would stay there.
    Result.Rpmb.FewestWrites = Round == 0
                                   ? Traffic.FewestWrites
                                   : std::min(Result.Rpmb.FewestWrites, Traffic.FewestWrites);
    Result.Rpmb.MostWrites = std::max(Result.Rpmb.MostWrites, Traffic.MostWrites);
  }
  // With no rounds the sums stay 0 instead of becoming 0 / 0.
  if (Rounds != 0) {
    Result.Rpmb.Reads /= Rounds;
    Result.Rpmb.Writes /= Rounds;
    Result.Rpmb.ReadBytes /= Rounds;
    Result.Rpmb.WriteBytes /= Rounds;
  }
  Result.Nanoseconds = Median(Times);
  Result.BaselineNanoseconds = Median(BaselineTimes);
  Result.Ratio = Median(Ratios);
  Result.Rounds = Rounds;
  return Result;
}

} // namespace Bench
