// The RPMB requests that a benchmark's timed work made, taken from the
// store's own statistics and reported beside its time as counters. Each
// counter is the total over the run divided by the iterations: the requests
// of one iteration.
#pragma once

#include <benchmark/benchmark.h>

#include "platform/rpmb/RpmbService.h"

class RpmbCounters {
public:
  // The requests made between two readings of one service's statistics.
  void Add(const Platform::RpmbStatistics &Before, const Platform::RpmbStatistics &After) {
    Total.Reads += After.Reads - Before.Reads;
    Total.Writes += After.Writes - Before.Writes;
    Total.ReadBytes += After.ReadBytes - Before.ReadBytes;
    Total.WriteBytes += After.WriteBytes - Before.WriteBytes;
  }

  void Report(benchmark::State &State) const {
    const auto PerIteration = [](uint64_t Value) {
      return benchmark::Counter(static_cast<double>(Value), benchmark::Counter::kAvgIterations);
    };
    State.counters["rpmb_reads"] = PerIteration(Total.Reads);
    State.counters["rpmb_writes"] = PerIteration(Total.Writes);
    State.counters["rpmb_bytes_read"] = PerIteration(Total.ReadBytes);
    State.counters["rpmb_bytes_written"] = PerIteration(Total.WriteBytes);
  }

private:
  Platform::RpmbStatistics Total;
};
