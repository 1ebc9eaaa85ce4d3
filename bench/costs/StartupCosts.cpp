// The partition's start-up, from setting up the host platform to the end of
// start-up, against the start-up of a partition whose volume holds only the
// core (the process, the platform and the core's own work, no driver): on a
// store that exists, on a blank one (the first boot, which formats it) and
// on stores of 1 to 200 variables. Ending a partition and readying the
// store for the next boot are not timed; each boot gets a fresh RPMB
// service, so its counts are all that boot's.
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "PartitionVolume.h"
#include "bench/costs/ScalingStore.h"
#include "bench/costs/Section.h"
#include "bench/support/RequestPlatform.h"
#include "tests/support/BootedPlatform.h"
#include "tests/support/ScratchDirectory.h"

namespace Bench {

namespace {

constexpr unsigned ROUNDS = 30;

class Startup {
public:
  explicit Startup(Report &Into) : Costs(Into) {
    const std::vector<uint8_t> Volume = PartitionAssembler::BuildPartitionVolume(
        std::span(PartitionAssembler::PARTITION_FILES).first(1));
    std::ofstream File(CoreOnly, std::ios::binary);
    if (!File.write(reinterpret_cast<const char *>(Volume.data()),
                    static_cast<std::streamsize>(Volume.size())))
      throw std::runtime_error("cannot write the core's own volume");
  }

  void Run() {
    const std::filesystem::path Formatted = Filled(0, "formatted");
    const Comparison Existing = Add("a store that exists", Formatted);
    Costs.ExpectWrites("a boot on an initialised store", 0, Existing.Rpmb.MostWrites);
    Add("a blank store (the first boot, which formats it)", std::nullopt);
    for (unsigned Count : SCALING_COUNTS)
      Add("a store of " + std::to_string(Count) + " variables",
          Filled(Count, "filled-" + std::to_string(Count)));
  }

private:
  // A store as a boot leaves it after writing Count variables.
  std::filesystem::path Filled(unsigned Count, const std::string &Name) {
    RequestPlatform Filling(
        [Count](MmClient::VariableClient &Client) { FillScalingStore(Client, Count); });
    std::filesystem::copy_file(Filling.FilledStore(), Scratch / Name);
    return Scratch / Name;
  }

  // A boot on a copy of From, or on a blank store.
  Operation BootOn(const std::optional<std::filesystem::path> &From, const std::string &Volume) {
    return {.Prepare =
                [this, From] {
                  std::filesystem::remove(Store);
                  if (From)
                    std::filesystem::copy_file(*From, Store);
                },
            .Run =
                [this, Volume] {
                  Booted.emplace(PARTITION_PROGRAM, Volume, Store);
                  return EFI_SUCCESS;
                },
            .Tidy = [this] { Booted.reset(); }};
  }

  Comparison Add(const std::string &Name, const std::optional<std::filesystem::path> &From) {
    const Comparison Figure =
        Compare("a boot on " + Name, BootOn(From, PARTITION_VOLUME),
                BootOn(std::nullopt, CoreOnly.string()), ROUNDS,
                [this] { return Booted ? Booted->RpmbCounts() : Platform::RpmbStatistics{}; });
    Costs.Add({"start-up (ratio to a partition of the core alone)", "a boot on " + Name,
               "core-only boot", Figure, ""});
    return Figure;
  }

  Report &Costs;
  ScratchDirectory Scratch{"bench-startup"};
  std::filesystem::path CoreOnly = Scratch / "core-only.fv";
  std::filesystem::path Store = Scratch / "store";
  std::optional<BootedPlatform> Booted;
};

void Run(Report &Into) {
  Startup(Into).Run();
}

const bool Added = AddSection({40, "startup", Run});

} // namespace

} // namespace Bench
