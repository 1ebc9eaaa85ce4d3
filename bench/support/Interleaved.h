// An operation timed against a baseline in the same process, one run of each
// in turn (the order swapped every round), so that a change in the machine's
// state between them moves both and their ratio keeps its meaning. The RPMB
// requests of each timed run are counted from the store's own statistics.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "EfiStatus.h"
#include "platform/rpmb/RpmbService.h"

namespace Bench {

struct Operation {
  std::function<void()> Prepare = [] {}; // untimed, before each run
  std::function<EFI_STATUS()> Run;       // timed; anything but EFI_SUCCESS ends the measurement
  std::function<void()> Tidy = [] {};    // untimed, after each run
};

// What one timed run read and wrote, or the mean of many.
struct RpmbTraffic {
  double Reads = 0, Writes = 0, ReadBytes = 0, WriteBytes = 0;
  uint64_t FewestWrites = 0, MostWrites = 0; // over the runs
};

RpmbTraffic TrafficBetween(const Platform::RpmbStatistics &Before,
                           const Platform::RpmbStatistics &After);

struct Comparison {
  double Nanoseconds = 0;         // the operation's median
  double BaselineNanoseconds = 0; // the baseline's median, over the same rounds
  double Ratio = 0;               // the median of the rounds' ratios
  RpmbTraffic Rpmb;               // of the operation, a mean per run
  unsigned Rounds = 0;
};

// The statistics of the RPMB service that serves the store now (read before
// and after each run, after Prepare: a Prepare may serve another store).
using RpmbReader = std::function<Platform::RpmbStatistics()>;

// Throws std::runtime_error naming What when a run fails.
Comparison Compare(const std::string &What, const Operation &Measured, const Operation &Baseline,
                   unsigned Rounds, const RpmbReader &Counts);

} // namespace Bench
