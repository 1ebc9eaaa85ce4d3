// Compaction of the working area through the spare area: what it keeps, the
// spare area it puts back, its failures, and the repair after a reset.

#include "ftw/Reclaim.h"
#include "FtwFixture.h"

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

} // namespace
