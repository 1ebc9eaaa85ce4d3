// One run of a workload on the real partition program: booted by the host
// platform over the store file, driven through the client library, with the
// power cut where a plan says. After a cut the next boot is checked against
// the model, the boot's events up to the cut operation are sent again, the
// cut operation is run again (its status predicted from the state found) and
// the workload goes on, so that later operations can be cut again.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/crash/CutService.h"
#include "tests/crash/VariableModel.h"
#include "tests/crash/Workload.h"
#include "tests/support/BootedPlatform.h"
#include "tests/support/PowerCuts.h"

namespace Crash {

// Where the power goes in segment N (0: from the start of the run, N: from
// the boot after cut N): the CutService decision, or none for no cut.
using CutPlan = std::function<CutService::Decision(size_t Segment)>;

// The plan of exactly these cuts, the Nth in segment N.
CutPlan CutsAt(const std::vector<PowerCutPoint> &Cuts);

struct RunOutcome {
  std::vector<std::string> Problems;       // empty: every invariant held
  std::vector<PowerCutPoint> Cuts;         // the cuts made, each in its segment
  std::vector<uint32_t> LastSegmentWrites; // the writes after the last cut (all of them uncut)
  Snapshot Found;                          // what the last boot read
  Bytes StoreBefore, StoreAfter;
  std::string RpmbLog;
};

class CrashHarness {
public:
  CrashHarness(const std::string &PartitionProgram, const std::string &Volume,
               const std::filesystem::path &Directory);

  // A blank store formatted by a first boot, then the workload's own craft.
  Bytes StartingStore(const Workload &Work);

  // Runs Work from Start with the cuts Plan makes. First is what the first
  // boot of the uncut run found (the model's start); none for that run itself.
  RunOutcome Run(const Workload &Work, const Bytes &Start, const CutPlan &Plan,
                 const std::optional<Snapshot> &First);

private:
  std::filesystem::path Directory;
  BootedPlatform Booted;
  std::shared_ptr<CutService> Service;
  std::optional<MmClient::MmCommunicateClient> Communicate;
  std::optional<MmClient::VariableClient> Variables;
};

} // namespace Crash
