// A reset at every point: for each workload the power is cut before each of
// its device writes in turn, and torn after each 256-byte frame of every
// write that spans several frames. The next start recovers, and then the
// target holds its old or its new contents in full, the NV region keeps a
// valid volume header (it is never formatted), the journal is valid and has
// nothing left to do, and the next write works.

#include <optional>
#include <string>

#include "FtwFixture.h"
#include "ftw/Reclaim.h"
#include "tests/support/PowerCuts.h"

namespace {

const EFI_GUID Owner = {
    0x0F7A5E21, 0x6B3C, 0x4D18, {0x9A, 0x40, 0x17, 0xC2, 0x5E, 0x88, 0x3B, 0x61}};

class PowerCutTest;

struct Workload {
  const char *Name;
  // Brings the store to the state before the operation (the start after it
  // writes nothing).
  void (PowerCutTest::*Prepare)();
  // The operation the power is cut in.
  EFI_STATUS (PowerCutTest::*Run)();
  // The blocks it rewrites (none for a reclaim alone).
  EFI_LBA FirstBlock;
  size_t Blocks;
};

void PrintTo(const Workload &Work, std::ostream *Out) {
  *Out << Work.Name;
}

class PowerCutTest : public FtwTest, public ::testing::WithParamInterface<Workload> {
public:
  void NothingToPrepare() {}

  EFI_STATUS OneBlock() { return Write(2, 0x123, NvData(2, 2, 0x123, 0x80)); }
  EFI_STATUS OneBlockOntoBlockZero() { return Write(0, 0x200, NvData(2, 0, 0x200, 0x100)); }
  EFI_STATUS FourBlocksOntoBlockZero() { return Write(0, 0, NvRegion(2)); }

  // A set of three records with 8 private bytes, the first one written.
  void OpenSetOfThree() {
    ASSERT_EQ(Ftw->ReserveWrites(Ftw, &Owner, 8, 3), EFI_SUCCESS);
    ASSERT_EQ(Write(1, 0x40, NvData(3, 1, 0x40, 0x20), Private.data()), EFI_SUCCESS);
  }
  EFI_STATUS SecondRecord() { return Write(2, 0, NvData(2, 2, 0, BLOCK), Private.data()); }

  // A set of two records, the first one written.
  void OpenSetOfTwo() {
    ASSERT_EQ(Ftw->ReserveWrites(Ftw, &Owner, 8, 2), EFI_SUCCESS);
    ASSERT_EQ(Write(1, 0x40, NvData(3, 1, 0x40, 0x20), Private.data()), EFI_SUCCESS);
  }
  EFI_STATUS LastRecordOfFourBlocks() { return Write(0, 0, NvRegion(2), Private.data()); }

  // Complete sets up to 0x3D00: a set with 0x400 private bytes no longer fits.
  void NearlyFullJournal() {
    PutSet(Os.Store, 32, {HEADER_COMPLETE, 1, 0x3D00 - 32 - 80, {RECORD_DONE}});
  }
  EFI_STATUS ReclaimThenWrite() {
    RETURN_IF_ERROR(Ftw->ReserveWrites(Ftw, &Owner, 0x400, 1));
    const Bytes Large(0x400, 0x6D);
    return Write(1, 0, NvData(2, 1, 0, BLOCK), Large.data());
  }

  // An open set of two records near the end, its first record done.
  void OpenSetNearTheEnd() {
    PutSet(Os.Store, 32, {HEADER_COMPLETE, 1, 0x3F00 - 32 - 80, {RECORD_DONE}});
    PutSet(Os.Store, 0x3F00, {HEADER_RESERVED, 2, 0, {RECORD_DONE, RECORD_FREE}});
  }
  EFI_STATUS ReclaimKeepingTheOpenSet() { return Ferrow::ReclaimWorkArea(Device(), TRUE); }

protected:
  void SetUp() override {
    FtwTest::SetUp();
    const Bytes Region = NvRegion(1);
    std::copy(Region.begin(), Region.end(), Os.Store.begin());
  }

  const Bytes Private = {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8};
};

TEST_P(PowerCutTest, EveryResetLeavesOldOrNewDataAndAWorkingJournal) {
  const Workload &Work = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE((this->*Work.Prepare)());
  const Bytes Before = Os.Store;

  // The operation in full: its writes, and the store it leaves.
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Os.Store, Before) << "a start before the operation writes nothing";
  const size_t FirstCall = Conduit.CallCount();
  ASSERT_EQ((this->*Work.Run)(), EFI_SUCCESS);
  const Bytes After = Os.Store;
  const std::vector<uint32_t> Lengths = RpmbWriteLengths(Conduit, FirstCall);
  const size_t Target = static_cast<size_t>(Work.FirstBlock) * BLOCK;
  const size_t TargetLength = Work.Blocks * BLOCK;
  ASSERT_TRUE(TargetLength == 0 ||
              Slice(Before, Target, TargetLength) != Slice(After, Target, TargetLength));

  for (const PowerCutPoint &Point : EveryPowerCutPoint(Lengths)) {
    SCOPED_TRACE(testing::Message()
                 << "cut at write " << Point.Write + 1 << " of " << Lengths.size() << " ("
                 << Lengths[Point.Write] << " bytes) after " << Point.Frames << " frames");
    Os.Store = Before;
    ASSERT_NO_FATAL_FAILURE(Start());
    Os.CutPowerAfter(Point.Write, Point.Frames);
    (void)(this->*Work.Run)();
    ASSERT_TRUE(Os.PoweredOff);

    ASSERT_NO_FATAL_FAILURE(Start());
    const Bytes Held = Stored(Target, TargetLength);
    EXPECT_TRUE(Held == Slice(Before, Target, TargetLength) ||
                Held == Slice(After, Target, TargetLength))
        << "the target holds a mix";
    EXPECT_EQ(Stored(0, 100), FormattedHeaders()) << "the NV region was formatted";
    EXPECT_EQ(WorkHeader(), WorkAreaTemplate());

    // Recovered for good: the next start finds nothing to do.
    const uint64_t Recovered = Writes();
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(Writes(), Recovered);

    const Bytes Next = NvData(9, 3, 0x10, 0x20);
    ASSERT_EQ(Write(3, 0x10, Next), EFI_SUCCESS);
    EXPECT_EQ(Stored(3 * BLOCK + 0x10, 0x20), Next);
    if (HasFatalFailure() || HasNonfatalFailure()) {
      return; // one failing point says enough
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Workloads, PowerCutTest,
    ::testing::Values(Workload{"OneBlock", &PowerCutTest::NothingToPrepare, &PowerCutTest::OneBlock,
                               2, 1},
                      Workload{"OneBlockOntoBlockZero", &PowerCutTest::NothingToPrepare,
                               &PowerCutTest::OneBlockOntoBlockZero, 0, 1},
                      Workload{"FourBlocksOntoBlockZero", &PowerCutTest::NothingToPrepare,
                               &PowerCutTest::FourBlocksOntoBlockZero, 0, 4},
                      Workload{"OneBlockAsTheSecondRecordOfAnOpenSet",
                               &PowerCutTest::OpenSetOfThree, &PowerCutTest::SecondRecord, 2, 1},
                      Workload{"FourBlocksAsTheLastRecordOfAnOpenSet", &PowerCutTest::OpenSetOfTwo,
                               &PowerCutTest::LastRecordOfFourBlocks, 0, 4},
                      Workload{"JournalReclaimBeforeAWrite", &PowerCutTest::NearlyFullJournal,
                               &PowerCutTest::ReclaimThenWrite, 1, 1},
                      Workload{"JournalReclaimKeepingAnOpenSet", &PowerCutTest::OpenSetNearTheEnd,
                               &PowerCutTest::ReclaimKeepingTheOpenSet, 0, 0}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// The rewrite of block 0 cut right after the target's first frame was erased
// (the volume header is gone), and then the restart that finishes it cut too,
// at each of its own points: every later start still finishes the write. With
// bytes that are not erased after the open set, the restart also compacts
// the journal through the spare area, where the staged image waits: the
// staged write must be finished before that.
TEST_F(PowerCutTest, ARestartCutShortIsFinishedByTheNextOne) {
  const Bytes Region = NvRegion(1); // the NV region as SetUp put it
  struct Case {
    const char *Name;
    std::optional<size_t> StrayByte; // in the working area, after the open set
  };
  const Case Cases[] = {
      {"an erased journal after the open set", std::nullopt},
      {"a stray byte after the open set", 0x200},
  };
  for (const Case &Row : Cases) {
    SCOPED_TRACE(Row.Name);
    Os.Store = StoreWithJournal();
    std::copy(Region.begin(), Region.end(), Os.Store.begin());
    ASSERT_NO_FATAL_FAILURE(Start());
    const Bytes New = NvData(2, 0, 0x200, 0x100);
    // Header, flag, record, spare erase, image, SPARE_DONE, then the target erase.
    Os.CutPowerAfter(6, 1);
    EXPECT_EQ(Write(0, 0x200, New), EFI_ABORTED);
    ASSERT_NE(Stored(0, 100), FormattedHeaders());
    if (Row.StrayByte) {
      Os.Store[WORK_AREA + *Row.StrayByte] = 0x00;
    }
    const Bytes Interrupted = Os.Store;

    // The restart in full, and the points of its writes.
    const size_t FirstCall = Conduit.CallCount();
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(Stored(0x200, 0x100), New);
    const std::vector<uint32_t> Lengths = RpmbWriteLengths(Conduit, FirstCall);
    ASSERT_FALSE(Lengths.empty());

    for (const PowerCutPoint &Point : EveryPowerCutPoint(Lengths)) {
      SCOPED_TRACE(testing::Message() << "restart cut at write " << Point.Write + 1 << " of "
                                      << Lengths.size() << " after " << Point.Frames << " frames");
      Os.Store = Interrupted;
      Os.PowerOn();
      Os.CutPowerAfter(Point.Write, Point.Frames);
      ASSERT_NO_FATAL_FAILURE(Start(false));
      ASSERT_TRUE(Os.PoweredOff);
      ASSERT_NO_FATAL_FAILURE(Start());
      EXPECT_EQ(Stored(0, 100), FormattedHeaders());
      EXPECT_EQ(Stored(0x200, 0x100), New);
      EXPECT_EQ(Stored(0x300, BLOCK - 0x300), Slice(Region, 0x300, BLOCK - 0x300));
      EXPECT_EQ(WorkHeader(), WorkAreaTemplate());
      if (HasFailure()) {
        return;
      }
    }
  }
}

} // namespace
