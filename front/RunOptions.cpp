#include "front/RunOptions.h"

#include <charconv>
#include <span>

#include "HostError.h"
#include "front/OptionRow.h"

namespace Front {

namespace {

// The RPMB service's own parser reads the option and its value.
std::function<void(RunOptions &, std::string_view)> RpmbOption(std::string_view Name,
                                                               bool Valued = true) {
  return [Name, Valued](RunOptions &O, std::string_view V) {
    const std::string_view Words[] = {Name, V};
    Platform::ParseRpmbOption(std::span<const std::string_view>(Words, Valued ? 2 : 1), 0, O.Rpmb);
  };
}

const OptionTable<RunOptions> &RunRows() {
  static const OptionTable<RunOptions> Table = {
      {"--volume", "FILE", "the firmware volume (default: partition.fv beside bin/)",
       [](RunOptions &O, std::string_view V) { O.Volume = std::string(V); }},
      {"--store", "FILE",
       "the RPMB store file (default ./partition-store.bin, made blank when missing)",
       RpmbOption("--store")},
      {"--rpmb-stats", "", "at exit, the RPMB request counts on stderr",
       RpmbOption("--rpmb-stats", false)},
      {"--rpmb-log", "", "log every RPMB request to stderr", RpmbOption("--rpmb-log", false)},
      {"--cut-after-writes", "N", "cut the power at RPMB write N+1",
       RpmbOption("--cut-after-writes")},
      {"--torn-frames", "K", "with the cut: the first K 256-byte frames of that write land",
       RpmbOption("--torn-frames")},
      {"--refuse-write", "N=STATUS",
       "answer RPMB write N (from 1) with STATUS and apply nothing (repeatable)",
       RpmbOption("--refuse-write")},
      {"--trace", "", "log every FF-A message to stderr",
       [](RunOptions &O, std::string_view) { O.Trace = true; }},
      {"--trace-file", "FILE", "log every FF-A message to FILE",
       [](RunOptions &O, std::string_view V) {
         O.Trace = true;
         O.TraceFile = std::string(V);
       }},
      {"--user-present", "", "answer physical-presence queries with 'present'",
       [](RunOptions &O, std::string_view) { O.UserPresent = true; }},
      {"--timeout", "MS",
       "how long start-up or one request may take before the partition counts as hung",
       [](RunOptions &O, std::string_view V) {
         unsigned Value = 0;
         auto [End, Error] = std::from_chars(V.data(), V.data() + V.size(), Value);
         if (Error != std::errc() || End != V.data() + V.size() || Value == 0)
           throw Host::UsageError{"--timeout needs a number of milliseconds above 0"};
         O.Timeout = std::chrono::milliseconds(Value);
       }},
  };
  return Table;
}

} // namespace

bool TakeRunOption(const std::vector<std::string_view> &Words, size_t *Index, RunOptions &Options) {
  return TakeOption(RunRows(), Words, Index, Options);
}

bool IsRunOption(std::string_view Word) {
  return HasOption(RunRows(), Word);
}

void CheckRunOptions(const RunOptions &Options) {
  Platform::CheckRpmbOptions(Options.Rpmb);
}

std::string RunOptionsUsage() {
  return UsageLines(RunRows(), "");
}

} // namespace Front
