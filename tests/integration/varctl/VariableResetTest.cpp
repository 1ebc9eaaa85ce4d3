// A reset at every point of a variable replacement that compacts the store,
// through the real platform: `varctl set` with the power cut before each of
// its RPMB writes and torn after each frame of those that span several (the
// partition process is killed as by a reset), then a new boot that reads
// every variable back and writes again.

#include "HexText.h"
#include "VariableVendorGuids.h"
#include "tests/integration/varctl/VarctlFixture.h"
#include "tests/support/PowerCuts.h"
#include "tests/variable/VariableStoreImage.h"

namespace {

std::string HexText(const Bytes &Data) {
  return HostText::HexBytes(Data);
}

TEST_F(VarctlTest, AResetAtEveryPointOfAReplacementThatCompactsLeavesOldOrNew) {
  // "Var" beside three others and a dead record that leaves too little room
  // for Var's new value: the replacement rewrites the whole store.
  const Bytes Old(40, 0x01);
  const Bytes New(600, 0x02);
  const std::vector<TestRecord> Others = {
      {.Name = u"Alpha", .Data = Bytes(30, 0xA1), .Guid = EFI_GLOBAL_VARIABLE},
      {.Name = u"Beta", .Data = Bytes(300, 0xB2), .Attributes = NvBs, .Guid = EFI_GLOBAL_VARIABLE},
      {.Name = u"Gamma", .Data = {0xC3}, .Guid = EFI_GLOBAL_VARIABLE},
  };
  std::vector<TestRecord> Records = Others;
  Records.insert(Records.begin() + 1, {.Name = u"Var", .Data = Old, .Guid = EFI_GLOBAL_VARIABLE});
  Records.push_back({.Name = u"Dead", .Data = Bytes(15500, 0xDD), .State = 0x3D});
  Bytes Before = StoreWithJournal();
  const Bytes Region = NvRegionImage(Records, true);
  std::copy(Region.begin(), Region.end(), Before.begin());
  WriteFileBytes(Store, Before);
  const std::vector<std::string> Write = {"set",      "Var",   "--attrs",
                                          "NV,BS,RT", "--hex", HexText(New)};

  // The replacement in full, and what a check session reads after it.
  const std::filesystem::path Full = Directory / "full.bin";
  WriteFileBytes(Full, Before);
  std::vector<std::string> Logged = Write;
  Logged.push_back("--rpmb-log");
  const ProgramResult Done = Varctl(Logged, Full);
  ASSERT_EQ(Done.Exit, 0) << Done.Err;
  const std::vector<uint32_t> Lengths = LoggedWriteLengths(Done.Err);
  ASSERT_GT(Lengths.size(), 4u) << "a fault-tolerant write of the whole store";
  ASSERT_EQ(ReadFileBytes(Store), Before);

  const std::vector<PowerCutPoint> Points = EveryPowerCutPoint(Lengths);
  std::string Check;
  for (const char *Name : {"Var", "Alpha", "Beta", "Gamma"}) {
    Check += std::string("get ") + Name + "\n";
  }
  Check += "set Check --attrs NV,BS,RT --hex 5c\nget Check\n";
  const std::string Rest = HexText(Others[0].Data) + "\n" + HexText(Others[1].Data) + "\n" +
                           HexText(Others[2].Data) + "\n5c\n";

  // Each point is its own pair of runs: several at a time.
  RunInParallel(Points.size(), 6, [&](size_t Taken) {
    const PowerCutPoint &Cut = Points[Taken];
    SCOPED_TRACE(testing::Message()
                 << "cut at write " << Cut.Write + 1 << " after " << Cut.Frames << " frames");
    const std::filesystem::path Cell = Directory / ("store-" + std::to_string(Taken) + ".bin");
    WriteFileBytes(Cell, Before);
    std::vector<std::string> Interrupted = Write;
    Interrupted.insert(Interrupted.end(), {"--cut-after-writes", std::to_string(Cut.Write)});
    if (Cut.Frames != 0) {
      Interrupted.insert(Interrupted.end(), {"--torn-frames", std::to_string(Cut.Frames)});
    }
    const ProgramResult Reset = Varctl(Interrupted, Cell);
    EXPECT_EQ(Reset.Exit, EXIT_POWER_CUT) << Reset.Out << Reset.Err;

    const ProgramResult After = Session(Check, {}, Cell);
    EXPECT_EQ(After.Exit, 0) << After.Err;
    EXPECT_TRUE(After.Out == HexText(Old) + "\n" + Rest || After.Out == HexText(New) + "\n" + Rest)
        << After.Out;
    const Bytes Left = ReadFileBytes(Cell);
    EXPECT_EQ(Bytes(Left.begin() + NV_FTW_WORKING_REGION_OFFSET,
                    Left.begin() + NV_FTW_WORKING_REGION_OFFSET + 32),
              WorkAreaTemplate());
    std::filesystem::remove(Cell);
  });
}

} // namespace
