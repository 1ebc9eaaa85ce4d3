// Compaction of the working area through the spare area: what it keeps, the
// spare area it puts back, its failures, and the repair after a reset.

#include <cstring>
#include <vector>

#include "FtwFixture.h"
#include "ftw/Reclaim.h"
#include "tests/support/PowerCuts.h"

namespace {

class ReclaimTest : public FtwTest {
protected:
  // Complete sets from offset 32 up to UpTo, then (optionally) Open.
  void Journal(size_t UpTo, const std::optional<HandMadeSet> &Last = std::nullopt) {
    PutSet(Os.Store, 32, {HEADER_COMPLETE, 1, UpTo - 32 - 80, {RECORD_DONE}});
    if (Last) {
      PutSet(Os.Store, UpTo, *Last);
    }
    const Bytes Spare = NvRegion(8);
    std::copy(Spare.begin(), Spare.end(), Os.Store.begin() + SPARE_AREA);
  }

  static Bytes EmptyArea() {
    Bytes Area(AREA_SIZE, 0xFF);
    std::copy(WorkAreaTemplate().begin(), WorkAreaTemplate().end(), Area.begin());
    return Area;
  }

  // An open set of two records without private data, the first one done.
  const HandMadeSet Open{HEADER_RESERVED, 2, 0, {RECORD_DONE, RECORD_FREE}};
};

TEST_F(ReclaimTest, WithoutAnOpenSetOnlyTheHeaderRemains) {
  Journal(0x3000);
  ASSERT_NO_FATAL_FAILURE(Start());
  const Bytes Spare = SpareArea();
  const uint64_t Before = Writes();
  ASSERT_EQ(Ferrow::ReclaimWorkArea(Device(), TRUE), EFI_SUCCESS);
  EXPECT_EQ(Writes() - Before, 20u);
  EXPECT_EQ(WorkArea(), EmptyArea());
  EXPECT_EQ(Bytes(Device()->WorkAreaCopy, Device()->WorkAreaCopy + AREA_SIZE), EmptyArea());
  EXPECT_EQ(LastHeaderOffset(), 32);
  EXPECT_EQ(SpareArea(), Spare) << "the spare area is put back";
}

TEST_F(ReclaimTest, TheOpenSetMovesToTheFrontWithItsFlags) {
  Journal(0x3F00, Open);
  ASSERT_NO_FATAL_FAILURE(Start());
  const Bytes Set = Stored(WORK_AREA + 0x3F00, 120);
  ASSERT_EQ(Ferrow::ReclaimWorkArea(Device(), TRUE), EFI_SUCCESS);
  Bytes Expected = EmptyArea();
  std::copy(Set.begin(), Set.end(), Expected.begin() + 32);
  EXPECT_EQ(WorkArea(), Expected);
  EXPECT_EQ(LastHeaderOffset(), 32);
  EXPECT_EQ(LastRecordOffset(), 112);
}

TEST_F(ReclaimTest, WithoutPreservingTheOpenSetIsDroppedToo) {
  Journal(0x3F00, Open);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Ferrow::ReclaimWorkArea(Device(), FALSE), EFI_SUCCESS);
  EXPECT_EQ(WorkArea(), EmptyArea());
}

TEST_F(ReclaimTest, AFailedSpareEraseLeavesTheWorkingAreaAsItWas) {
  Journal(0x3000);
  ASSERT_NO_FATAL_FAILURE(Start());
  const Bytes Area = WorkArea();
  // The first write of a reclaim is the spare erase.
  Conduit.AnswerCall(Conduit.CallCount(), SecureOs::Reply(RPMB_STATUS_INVALID_PARAMETER));
  EXPECT_EQ(Ferrow::ReclaimWorkArea(Device(), TRUE), EFI_ABORTED);
  EXPECT_EQ(WorkArea(), Area);
  EXPECT_EQ(WorkHeader(), WorkAreaTemplate());
}

TEST_F(ReclaimTest, AResetOnceTheOldAreaIsGivenUpIsRepairedFromTheSpareImage) {
  Journal(0x3F00, Open);
  ASSERT_NO_FATAL_FAILURE(Start());
  // Spare erase, four image blocks, the spare image marked valid, the old
  // area marked invalid: then the power goes.
  Os.CutPowerAfter(7);
  EXPECT_EQ(Ferrow::ReclaimWorkArea(Device(), TRUE), EFI_ABORTED);
  EXPECT_EQ(Os.Store[WORK_AREA + 20], 0xFC);

  ASSERT_NO_FATAL_FAILURE(Start());
  // The compacted area, and the set that was open during the reclaim closed.
  HandMadeSet Closed = Open;
  Closed.HeaderState = HEADER_COMPLETE;
  Bytes Store = StoreWithJournal();
  PutSet(Store, 32, Closed);
  EXPECT_EQ(WorkArea(), Slice(Store, WORK_AREA, AREA_SIZE));
}

TEST_F(ReclaimTest, TheWorkBlocksAlwaysEndWithTheTemplateAsTheirHeader) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // A spare image whose header says "invalid".
  Bytes Image = EmptyArea();
  Image[20] = 0xFC;
  Image[0x100] = 0x42;
  std::copy(Image.begin(), Image.end(), Os.Store.begin() + SPARE_AREA);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Ferrow::CopySpareToWorkBlocks(Device()), EFI_SUCCESS);
  Bytes Expected = EmptyArea();
  Expected[0x100] = 0x42;
  EXPECT_EQ(WorkArea(), Expected);
  EXPECT_EQ(Bytes(Device()->WorkHeader, Device()->WorkHeader + 32), WorkAreaTemplate());
}

// A reclaim that keeps an open set, cut at each of its writes: at every point
// one of the two copies is valid, so the next start either goes on with the
// set still open (the old area, or the new one once it is marked valid) and
// reports its finished record, or repairs the work blocks from the spare
// image and closes the set. The set is never lost with a journal formatted
// afresh.
TEST_F(ReclaimTest, EveryCutLeavesTheOpenSetReportedOrClosedByTheRepair) {
  // The open set with private bytes, its finished first record aimed at LBA 2.
  const HandMadeSet Kept{HEADER_RESERVED, 2, 8, {RECORD_DONE, RECORD_FREE}, 0x3A};
  Journal(0x3F00, Kept);
  Os.Store[WORK_AREA + 0x3F00 + 40 + offsetof(FTW_WRITE_RECORD, Lba)] = 2;
  ASSERT_NO_FATAL_FAILURE(Start());
  const Bytes Before = Os.Store;
  const size_t FirstCall = Conduit.CallCount();
  ASSERT_EQ(Ferrow::ReclaimWorkArea(Device(), TRUE), EFI_SUCCESS);
  const std::vector<uint32_t> Lengths = RpmbWriteLengths(Conduit, FirstCall);
  ASSERT_EQ(Lengths.size(), 20u);

  HandMadeSet Closed = Kept;
  Closed.HeaderState = HEADER_COMPLETE;
  Bytes Repaired = StoreWithJournal();
  PutSet(Repaired, 32, Closed);
  Repaired[WORK_AREA + 32 + 40 + offsetof(FTW_WRITE_RECORD, Lba)] = 2;
  size_t Reported = 0;
  size_t Repairs = 0;
  for (const PowerCutPoint &Point : EveryPowerCutPoint(Lengths)) {
    SCOPED_TRACE(testing::Message()
                 << "cut at write " << Point.Write + 1 << " after " << Point.Frames << " frames");
    Os.Store = Before;
    ASSERT_NO_FATAL_FAILURE(Start());
    Os.CutPowerAfter(Point.Write, Point.Frames);
    (void)Ferrow::ReclaimWorkArea(Device(), TRUE);
    ASSERT_TRUE(Os.PoweredOff);
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(WorkHeader(), WorkAreaTemplate());

    EFI_GUID OwnerId = {};
    EFI_LBA Lba = 0;
    UINTN Offset = 0;
    UINTN Length = 0;
    UINTN PrivateSize = 8;
    Bytes Private(8, 0);
    BOOLEAN Complete = FALSE;
    const EFI_STATUS Status = Ftw->QueryLastWrite(Ftw, &OwnerId, &Lba, &Offset, &Length,
                                                  &PrivateSize, Private.data(), &Complete);
    if (Status == EFI_SUCCESS) {
      Reported++;
      EXPECT_EQ(std::memcmp(&OwnerId, &FTW_DEFAULT_OWNER_GUID, sizeof(OwnerId)), 0);
      EXPECT_EQ(Lba, 2u);
      EXPECT_EQ(Private, Bytes(8, 0x3A));
      EXPECT_TRUE(Complete);
    } else {
      Repairs++;
      EXPECT_EQ(Status, EFI_NOT_FOUND);
      EXPECT_EQ(WorkArea(), Slice(Repaired, WORK_AREA, AREA_SIZE))
          << "the open set is gone, not closed by a repair";
    }
    if (HasFailure()) {
      return;
    }
  }
  // Both outcomes occur: before the old area is given up and after the new
  // one is in force the set is open; in between the repair closes it.
  EXPECT_GT(Reported, 0u);
  EXPECT_GT(Repairs, 0u);
}

} // namespace
