// The costs of the partition in one run: every figure as a ratio to a
// baseline measured in the same process, interleaved with it, and the RPMB
// requests beside it; the counts the design fixes are checked, and one that
// is off fails the run. The table goes to standard output, the same figures
// as JSON to --json FILE (costs.json beside this program by default).
//
//   bench_costs [--json FILE] [--only SECTION]
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "bench/costs/Section.h"

namespace Bench {

std::vector<Section> &Sections() {
  static std::vector<Section> All;
  return All;
}

} // namespace Bench

namespace {

// When and where the figures were seen: the date, the processors the run
// may use and the load average at the start.
std::string Conditions() {
  char Date[64];
  const std::time_t Now = std::time(nullptr);
  std::strftime(Date, sizeof(Date), "%Y-%m-%d %H:%M UTC", std::gmtime(&Now));
  std::string Load = "unknown";
  if (std::ifstream File("/proc/loadavg"); File)
    std::getline(File, Load);
  cpu_set_t Usable;
  const int Processors =
      sched_getaffinity(0, sizeof(Usable), &Usable) == 0 ? CPU_COUNT(&Usable) : 0;
  return std::string(Date) + ", " + std::to_string(Processors) +
         " processors usable, load average " + Load.substr(0, Load.find(' ', 10));
}

} // namespace

int main(int argc, char **argv) {
  std::filesystem::path Json = std::filesystem::path(argv[0]).parent_path() / "costs.json";
  std::string Only;
  for (int Arg = 1; Arg < argc; Arg++) {
    if (std::strcmp(argv[Arg], "--json") == 0 && Arg + 1 < argc) {
      Json = argv[++Arg];
    } else if (std::strcmp(argv[Arg], "--only") == 0 && Arg + 1 < argc) {
      Only = argv[++Arg];
    } else {
      std::fprintf(stderr, "usage: %s [--json FILE] [--only SECTION]\n", argv[0]);
      return 2;
    }
  }
  std::vector<Bench::Section> Parts = Bench::Sections();
  std::sort(Parts.begin(), Parts.end(),
            [](const Bench::Section &A, const Bench::Section &B) { return A.Place < B.Place; });
  const std::string Seen = Conditions();
  Bench::Report Costs;
  try {
    for (const Bench::Section &Part : Parts) {
      if (!Only.empty() && Only != Part.Name)
        continue;
      std::fprintf(stderr, "bench: %s\n", Part.Name);
      Part.Run(Costs);
    }
    Costs.Print(std::cout);
    Costs.WriteJson(Json, Seen);
  } catch (const std::exception &Error) {
    Costs.Print(std::cout);
    std::fprintf(stderr, "bench: %s\n", Error.what());
    return 1;
  }
  std::cout << "\nseen " << Seen << "; JSON in " << Json.string() << "\n";
  if (!Costs.AllCountsHold()) {
    std::fprintf(stderr, "bench: an RPMB count differs from the one the design fixes\n");
    return 1;
  }
  return 0;
}
