// A reset at every point of a variable write: the power is cut before each
// of its RPMB writes in turn, and torn after each 256-byte frame of every
// write that spans several. The next boot (the journal's restart, then the
// variable service) finds the variable with its old or its new value, every
// other variable intact, the journal in force; a write then works, and a
// reclaim leaves nothing but live records.

#include <string>

#include "tests/support/PowerCuts.h"
#include "tests/variable/VariableStartupFixture.h"
#include "variable/store/Reclaim.h"

using namespace Ostrel;

namespace {

const std::vector<TestRecord> Others = {
    {.Name = u"Alpha", .Data = Bytes(30, 0xA1)},
    {.Name = u"Beta", .Data = Bytes(300, 0xB2), .Attributes = NvBs},
    {.Name = u"Gamma", .Data = {0xC3}},
};

struct Workload {
  const char *Name;
  std::optional<Bytes> Old; // the variable's value before, if it exists
  Bytes New;
  std::vector<TestRecord> Dead; // deleted records that fill the store
};

void PrintTo(const Workload &Work, std::ostream *Out) {
  *Out << Work.Name;
}

class VariablePowerCutTest : public VariableStartupTest,
                             public ::testing::WithParamInterface<Workload> {
protected:
  void SetUp() override {
    VariableStartupTest::SetUp();
    const Workload &Work = GetParam();
    std::vector<TestRecord> Records = Others;
    if (Work.Old) {
      Records.insert(Records.begin() + 1, {.Name = u"Var", .Data = *Work.Old});
    }
    Records.insert(Records.end(), Work.Dead.begin(), Work.Dead.end());
    PutNvRegion(NvRegionImage(AfterFirstStart(Records), true));
  }

  EFI_STATUS Write() const { return Set(u"Var", NvBsRt, GetParam().New); }

  void ExpectOldOrNewAndTheOthersIntact() const {
    const ReadBack Var = Get(u"Var");
    const Workload &Work = GetParam();
    if (Var.Status == EFI_NOT_FOUND) {
      EXPECT_FALSE(Work.Old.has_value()) << "the variable is gone";
    } else {
      ASSERT_EQ(Var.Status, EFI_SUCCESS);
      EXPECT_TRUE(Var.Data == Work.New || (Work.Old && Var.Data == *Work.Old))
          << "the variable holds neither its old nor its new value";
    }
    for (const TestRecord &Other : Others) {
      const ReadBack Read = Get(Other.Name);
      EXPECT_EQ(Read.Status, EFI_SUCCESS);
      EXPECT_EQ(Read.Data, Other.Data);
      EXPECT_EQ(Read.Attributes, Other.Attributes);
    }
  }
};

TEST_P(VariablePowerCutTest, EveryResetLeavesTheOldOrTheNewValueAndEveryOtherVariable) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_EQ(Os.Writes, 0u) << "a boot before the write writes nothing";
  const Bytes Before = Os.Store;

  // The write in full: its RPMB writes.
  const size_t FirstCall = Conduit.CallCount();
  ASSERT_EQ(Write(), EFI_SUCCESS);
  const std::vector<uint32_t> Lengths = RpmbWriteLengths(Conduit, FirstCall);

  for (const PowerCutPoint &Point : EveryPowerCutPoint(Lengths)) {
    SCOPED_TRACE(testing::Message() << "cut at write " << Point.Write + 1 << " of "
                                    << Lengths.size() << " after " << Point.Frames << " frames");
    Os.Store = Before;
    ASSERT_NO_FATAL_FAILURE(Boot());
    Os.CutPowerAfter(Point.Write, Point.Frames);
    EXPECT_NE(Write(), EFI_SUCCESS);
    ASSERT_TRUE(Os.PoweredOff);

    ASSERT_NO_FATAL_FAILURE(Boot());
    EXPECT_EQ(Bytes(Os.Store.begin() + NV_FTW_WORKING_REGION_OFFSET,
                    Os.Store.begin() + NV_FTW_WORKING_REGION_OFFSET + 32),
              WorkAreaTemplate());
    ASSERT_NO_FATAL_FAILURE(ExpectOldOrNewAndTheOthersIntact());

    // The store goes on working: a write lands and reads back, and a
    // reclaim keeps the variables and drops whatever the cut left.
    ASSERT_EQ(Set(u"Check", NvBsRt, {0x5C}), EFI_SUCCESS);
    EXPECT_EQ(Get(u"Check").Data, Bytes{0x5C});
    ASSERT_EQ(Reclaim(VARIABLE_STORE_KIND::NON_VOLATILE, RECLAIM_ONLY), EFI_SUCCESS);
    for (const StoredRecord &Record : DeviceRecords()) {
      EXPECT_EQ(Record.State, 0x3F) << std::string(Record.Name.begin(), Record.Name.end());
    }
    ASSERT_NO_FATAL_FAILURE(ExpectOldOrNewAndTheOthersIntact());
  }
}

// The replacement does not fit beside the dead records (they fill what the
// authentication layer's records and the others leave but 54 bytes): it
// rewrites the whole store, blocks 0 to 3, through the journal. The new variable's
// append is four writes, its data several frames long.
INSTANTIATE_TEST_SUITE_P(
    Writes, VariablePowerCutTest,
    ::testing::Values(Workload{"a replacement that reclaims the store",
                               Bytes(40, 0x01),
                               Bytes(600, 0x02),
                               {{.Name = u"Dead",
                                 .Data = Bytes(15500 - StoredSize(FirstStartNvRecords()), 0xDD),
                                 .State = 0x3D}}},
                      Workload{"a new variable's append", std::nullopt, Bytes(700, 0x03), {}}));

} // namespace
