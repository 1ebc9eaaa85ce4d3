// The partition's start-up: the host platform set up, the partition program
// started and booted through the whole dispatch until it reports the end of
// start-up, on a store that exists and on a blank one (the first boot, which
// formats it). The RPMB requests of one boot stand beside its time
// (bench/support/RpmbCounters.h: each boot gets a fresh RPMB service, whose
// counts are all that boot's). Ending the partition and readying the store
// for the next boot are not timed.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <vector>

#include "RpmbStore.h"
#include "bench/support/RpmbCounters.h"
#include "tests/support/BootedPlatform.h"
#include "tests/support/ScratchDirectory.h"

namespace {

void Boots(benchmark::State &State, bool Blank) {
  ScratchDirectory Scratch("bench-startup");
  const std::filesystem::path Store = Scratch / "store";
  const auto ReadyStore = [&] {
    if (Blank) {
      const std::vector<char> Erased(RPMB_STORE_SIZE, static_cast<char>(RPMB_ERASED_BYTE));
      std::ofstream File(Store, std::ios::binary | std::ios::trunc);
      if (!File.write(Erased.data(), static_cast<std::streamsize>(Erased.size())))
        throw std::runtime_error("cannot write a blank store");
    }
  };
  std::optional<BootedPlatform> Booted;
  if (!Blank)
    Booted.emplace(PARTITION_PROGRAM, PARTITION_VOLUME, Store); // formats the store once
  Booted.reset();
  ReadyStore();

  RpmbCounters Counters;
  for (auto _ : State) {
    Booted.emplace(PARTITION_PROGRAM, PARTITION_VOLUME, Store);
    State.PauseTiming();
    Counters.Add({}, Booted->RpmbCounts());
    Booted.reset();
    ReadyStore();
    State.ResumeTiming();
  }
  Counters.Report(State);
}

void BootOnAStoreThatExists(benchmark::State &State) {
  Boots(State, false);
}

void FirstBootOnABlankStore(benchmark::State &State) {
  Boots(State, true);
}

BENCHMARK(BootOnAStoreThatExists)->Unit(benchmark::kMillisecond);
BENCHMARK(FirstBootOnABlankStore)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
