// fuzz_seeds TARGET DIRECTORY: writes the seed corpus of one fuzz target,
// each seed a file named after what it is, made by the project's builders.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "fuzz/support/Seeds.h"

namespace {

struct SeedMaker {
  const char *Target;
  SeedSet (*Make)();
};

// The names are compared exactly with the TARGET argument. The table holds the functions, not
// their results, so only the chosen target's seeds are built.
constexpr SeedMaker Makers[] = {
    {"variable_request", VariableRequestSeeds},
    {"ftw_request", FtwRequestSeeds},
    {"cpu_request", CpuRequestSeeds},
    {"startup", StartupSeeds},
    {"daemon_frame", DaemonFrameSeeds},
    {"varctl_words", VarctlWordsSeeds},
    {"auth_write", AuthWriteSeeds},
    {"signature_lists", SignatureListSeeds},
    {"pe_image", PeImageSeeds},
    {"firmware_volume", FirmwareVolumeSeeds},
};

} // namespace

int main(int Count, char **Arguments) {
  // Exit status 2 means a wrong argument count or an unknown target, 1 a seed that could not be
  // written.
  if (Count != 3) {
    std::cerr << "usage: fuzz_seeds TARGET DIRECTORY\n";
    return 2;
  }
  for (const SeedMaker &Maker : Makers) {
    if (std::strcmp(Maker.Target, Arguments[1]) != 0) {
      continue;
    }
    const std::filesystem::path Directory = Arguments[2];
    // The whole directory is emptied first, so seeds since renamed or dropped do not linger;
    // anything else kept there is lost too. An unknown target never gets this far.
    std::filesystem::remove_all(Directory);
    std::filesystem::create_directories(Directory);
    for (const auto &[Name, Bytes] : Maker.Make()) {
      std::ofstream File(Directory / Name, std::ios::binary);
      File.write(reinterpret_cast<const char *>(Bytes.data()),
                 static_cast<std::streamsize>(Bytes.size()));
      // A failed open also leaves the stream failed, so this catches it as well.
      if (!File) {
        std::cerr << "fuzz_seeds: cannot write " << (Directory / Name) << "\n";
        return 1;
      }
    }
    return 0;
  }
  std::cerr << "fuzz_seeds: no target " << Arguments[1] << "\n";
  return 2;
}
