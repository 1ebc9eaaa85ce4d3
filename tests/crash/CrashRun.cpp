/*
 * Runs a workload boot by boot on the booted partition, cuts the power where a plan says and
 * collects what disagrees with the model. StartingStore makes the image a run starts from; Run
 * loads it, then alternates a checked boot with that boot's operations. A cut surfaces as an
 * exception from either, ends the segment and leads to another boot. The host, the CutService and
 * the clients outlive a run, so Run resets the store, the log and the cut decision before it
 * boots.
 */
#include "tests/crash/CrashRun.h"

#include <algorithm>

#include "MmConfiguration.h"
#include "StatusText.h"
#include "client/CommunicateError.h"
#include "tests/support/SecureOs.h"

namespace Crash {

namespace {

// The power went: the partition is gone until the next boot.
struct PowerWent {};

bool IsPowerCut(const Platform::PartitionFailure &Failure) {
  return Failure.Why == Platform::PartitionFailure::Reason::PowerCut;
}

// The volume and store headers, and the journal's working area header, as a
// sound store holds them.
std::vector<std::string> StoreProblems(const Bytes &Store) {
  std::vector<std::string> Problems;
  // The size is tested first, so the header comparisons read only a store of full length. The
  // chain reports one problem at most.
  if (Store.size() != RPMB_STORE_SIZE ||
      !std::equal(FormattedHeaders().begin(), FormattedHeaders().end(), Store.begin()))
    Problems.push_back("the volume or variable store header is damaged");
  else if (!std::equal(WorkAreaTemplate().begin(), WorkAreaTemplate().end(),
                       Store.begin() + NV_FTW_WORKING_REGION_OFFSET))
    Problems.push_back("the journal's working area header is not valid");
  return Problems;
}

} // namespace

CutPlan CutsAt(const std::vector<PowerCutPoint> &Cuts) {
  return [Cuts](size_t Segment) -> CutService::Decision {
    // A null decision makes CutService let every write through, so the run finishes once the
    // listed cuts are used up.
    if (Segment >= Cuts.size())
      return nullptr;
    // Copied, because CutService keeps the decision after this call returns. With Write 3 and
    // Frames 2, writes 0 to 2 of the segment pass and the fourth is cut after two frames.
    const PowerCutPoint Point = Cuts[Segment];
    return [Point](uint64_t Answered, uint32_t) -> std::optional<uint32_t> {
      if (Answered == Point.Write)
        return Point.Frames;
      return std::nullopt;
    };
  };
}

CrashHarness::CrashHarness(const std::string &PartitionProgram, const std::string &Volume,
                           const std::filesystem::path &Where)
    : Directory(Where), Booted(PartitionProgram, Volume, Where / "formatted.bin") {
  Service = std::make_shared<CutService>(Directory / "store.bin");
  Booted.Host->Register(RPMB_SERVICE_ENDPOINT_ID, Service);
  Communicate.emplace(*Booted.Transport);
  Variables.emplace(*Communicate);
}

Bytes CrashHarness::StartingStore(const Workload &Work) {
  Service->Load(Bytes(RPMB_STORE_SIZE, 0xFF));
  // Drops a decision left by an earlier run, which could otherwise cut the formatting boot.
  Service->Arm(nullptr);
  if (Booted.Host->Reboot().ReportCode != 0)
    throw std::runtime_error("the first boot of a blank store failed");
  Booted.Host->Shutdown();
  // Craft alters only this copy; the store file keeps the formatted image until Run loads the
  // result.
  Bytes Store = Service->Contents();
  if (Work.Craft)
    Work.Craft(Store);
  return Store;
}

RunOutcome CrashHarness::Run(const Workload &Work, const Bytes &Start, const CutPlan &Plan,
                             const std::optional<Snapshot> &First) {
  RunOutcome Outcome;
  Outcome.StoreBefore = Start;
  Service->Load(Start);
  Service->ClearLog();
  size_t Segment = 0;
  Service->Arm(Plan(Segment));
  std::optional<VariableModel> Model;
  size_t BootIndex = 0, OpIndex = 0;
  bool NeedBoot = true;
  const Operation *Doing = nullptr;

  auto Fail = [&Outcome](const std::string &Problem) { Outcome.Problems.push_back(Problem); };
  auto Where = [&]() {
    return "boot " + std::to_string(BootIndex + 1) + ", operation " + std::to_string(OpIndex + 1);
  };

  auto BootAndCheck = [&]() {
    try {
      const Platform::BootResult Result = Booted.Host->Reboot();
      if (Result.ReportCode != 0) {
        Fail("a boot reported " + std::to_string(Result.ReportCode) + " before " + Where());
        return;
      }
    } catch (const Platform::PartitionFailure &Failure) {
      if (IsPowerCut(Failure))
        throw PowerWent{};
      // Only a power cut belongs to the run; another failure leaves Run as an exception, not as a
      // problem in the outcome.
      throw;
    }
    for (const std::string &Problem : StoreProblems(Service->Contents()))
      Fail(Problem + " after the boot before " + Where());
    Outcome.Found = ReadAllVariables(*Variables);
    // Made at the first boot that completes, even if cuts ended earlier ones. Without First, this
    // boot's own reading is the baseline.
    if (!Model)
      Model.emplace(Work, First.value_or(Outcome.Found));
    for (const std::string &Problem : Model->Check(Outcome.Found))
      Fail("the boot before " + Where() + ": " + Problem);
  };

  auto Execute = [&](const Operation &Op) {
    // Predicted before the call, from the state the operation starts in; Finished below moves the
    // model on.
    const EFI_STATUS Expected = Model->Predict(Op);
    EFI_STATUS Status = EFI_SUCCESS;
    switch (Op.What) {
    case Operation::Kind::Write:
      Status = Variables->SetVariable(Op.Variable.Name, Op.Variable.Guid, Op.Attributes, Op.Data);
      break;
    // The event yields no status here, so Status stays EFI_SUCCESS for the comparison below.
    case Operation::Kind::EndOfDxe:
      (void)Communicate->Call(EFI_END_OF_DXE_EVENT_GROUP_GUID, {});
      break;
    case Operation::Kind::ReadyToBoot:
      (void)Communicate->Call(EFI_EVENT_GROUP_READY_TO_BOOT, {});
      Status = Variables->ReadyToBoot();
      break;
    case Operation::Kind::ExitBootServices:
      (void)Communicate->Call(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, {});
      Status = Variables->ExitBootServices();
      break;
    }
    if (Status != Expected && !(Op.MayFindNoRoom && Status == EFI_OUT_OF_RESOURCES))
      Fail(Where() + " (" + Op.Label + ") returned " + HostText::StatusName(Status) +
           ", expected " + HostText::StatusName(Expected));
    Model->Finished(Op, Status);
  };

  while (Outcome.Problems.empty()) {
    bool Cut = false;
    try {
      if (NeedBoot) {
        // A cut during the boot must not be charged to the operation that ran last.
        Doing = nullptr;
        BootAndCheck();
        NeedBoot = false;
        // One boot follows the last list, to check the final state: two lists make three boots
        // when nothing is cut.
        if (!Outcome.Problems.empty() || BootIndex == Work.Boots.size())
          break;
        // The boot phases this boot had reached before the cut come again.
        for (size_t Earlier = 0; Earlier < OpIndex; Earlier++) {
          const Operation &Op = Work.Boots[BootIndex][Earlier];
          // Earlier writes are not repeated, as their effects are in the store. With OpIndex 3
          // after a write, an event and a write, only the event is sent.
          if (Op.What != Operation::Kind::Write) {
            Doing = &Op;
            Execute(Op);
          }
        }
      }
      const std::vector<Operation> &Ops = Work.Boots[BootIndex];
      // OpIndex is not reset here, so after a cut the loop resumes at the operation that was cut.
      for (; OpIndex < Ops.size() && Outcome.Problems.empty(); OpIndex++) {
        Doing = &Ops[OpIndex];
        Execute(*Doing);
      }
      if (Outcome.Problems.empty()) {
        BootIndex++;
        OpIndex = 0;
        NeedBoot = true;
      }
    } catch (const PowerWent &) {
      Cut = true;
    } catch (const MmClient::CommunicateError &Error) {
      if (Error.What != MmClient::CommunicateError::Kind::PowerCut)
        throw;
      Cut = true;
    }
    if (Cut) {
      // Doing is none when the power went during the boot itself.
      if (Doing != nullptr) {
        // Doing is set only after a boot has passed its checks, so the model exists here.
        Model->Cut(*Doing);
        // Only a write can be left behind; a cut event is sent again whatever RetryCut says.
        if (!Work.RetryCut && Doing->What == Operation::Kind::Write)
          OpIndex++;
      }
      Outcome.Cuts.push_back(Service->LastCut());
      // Arm clears the write lengths, so what SegmentWrites returns at the end covers the last
      // segment alone.
      Service->Arm(Plan(++Segment));
      NeedBoot = true;
    }
  }
  Outcome.LastSegmentWrites = Service->SegmentWrites();
  Outcome.StoreAfter = Service->Contents();
  Outcome.RpmbLog = Service->Log();
  return Outcome;
}

} // namespace Crash
