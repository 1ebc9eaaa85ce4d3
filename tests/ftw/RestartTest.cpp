// After a write was interrupted: what QueryLastWrite reports, ResumeWrite and
// AbandonWrite, and what the next start finishes or closes.

#include "FtwFixture.h"
#include "base/Guid.h"

namespace {

struct LastWrite {
  EFI_STATUS Status;
  EFI_GUID Owner;
  EFI_LBA Lba;
  UINTN Offset;
  UINTN Length;
  UINTN PrivateSize;
  Bytes Private;
  BOOLEAN Complete;
};

class RestartTest : public FtwTest {
protected:
  void SetUp() override {
    FtwTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(Start());
  }

  LastWrite Query(UINTN Room = 16) {
    LastWrite Last = {};
    Last.PrivateSize = Room;
    Last.Private.assign(Room, 0xEE);
    Last.Status = Ftw->QueryLastWrite(Ftw, &Last.Owner, &Last.Lba, &Last.Offset, &Last.Length,
                                      &Last.PrivateSize, Last.Private.data(), &Last.Complete);
    return Last;
  }

  // A set of two records with 8 private bytes, the first written in full.
  void OpenSetWithOneRecordDone() {
    ASSERT_EQ(Ftw->ReserveWrites(Ftw, &Owner, 8, 2), EFI_SUCCESS);
    ASSERT_EQ(Write(1, 0x10, NvData(1, 1, 0x10, 0x20), FirstPrivate), EFI_SUCCESS);
  }

  // Cuts the power in the next write once Writes more requests went through.
  void CutAfter(uint64_t Writes) { Os.CutPowerAfter(Writes); }

  const EFI_GUID Owner = {0xA1B2C3D4, 0x1122, 0x3344, {1, 2, 3, 4, 5, 6, 7, 8}};
  const uint8_t FirstPrivate[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t SecondPrivate[8] = {9, 10, 11, 12, 13, 14, 15, 16};
};

TEST_F(RestartTest, WithoutAnOpenSetNothingIsReportedOrAbandoned) {
  EXPECT_EQ(Ftw->AbandonWrite(Ftw), EFI_NOT_FOUND);
  const LastWrite Last = Query();
  EXPECT_EQ(Last.Status, EFI_NOT_FOUND);
  EXPECT_TRUE(Last.Complete);

  ASSERT_EQ(Ftw->ReserveWrites(Ftw, &Owner, 0, 2), EFI_SUCCESS);
  EXPECT_EQ(Ftw->AbandonWrite(Ftw), EFI_SUCCESS);
  EXPECT_EQ(Os.Store[WORK_AREA + 32], HEADER_COMPLETE);
  EXPECT_EQ(Query().Status, EFI_NOT_FOUND);
  EXPECT_EQ(Ftw->AbandonWrite(Ftw), EFI_NOT_FOUND);
}

TEST_F(RestartTest, TheLastFinishedRecordIsReportedWhileTheNextIsNotStaged) {
  ASSERT_NO_FATAL_FAILURE(OpenSetWithOneRecordDone());
  // The second record reaches the device, then the power goes.
  CutAfter(1);
  EXPECT_EQ(Write(2, 0, NvData(2, 2, 0, 0x40), SecondPrivate), EFI_ABORTED);
  ASSERT_NO_FATAL_FAILURE(Start());

  const LastWrite Last = Query();
  EXPECT_EQ(Last.Status, EFI_SUCCESS);
  EXPECT_TRUE(CompareGuid(&Last.Owner, &Owner));
  EXPECT_EQ(Last.Lba, 1u);
  EXPECT_EQ(Last.Offset, 0x10u);
  EXPECT_EQ(Last.Length, 0x20u);
  EXPECT_EQ(Last.PrivateSize, 8u);
  EXPECT_EQ(Slice(Last.Private, 0, 8), Bytes(FirstPrivate, FirstPrivate + 8));
  EXPECT_TRUE(Last.Complete);
  const Bytes Before = Os.Store;
  EXPECT_EQ(Ftw->ResumeWrite(Ftw, FvbHandle), EFI_ABORTED) << "nothing to resume";
  EXPECT_EQ(Os.Store, Before);

  // The caller writes again into the same slot.
  ASSERT_EQ(Write(2, 0, NvData(2, 2, 0, 0x40), SecondPrivate), EFI_SUCCESS);
  EXPECT_EQ(Stored(2 * BLOCK, 0x40), NvData(2, 2, 0, 0x40));
  EXPECT_EQ(Os.Store[WORK_AREA + 32], HEADER_COMPLETE);
}

TEST_F(RestartTest, AnInterruptedWriteIsReportedBeforeItIsResumed) {
  ASSERT_NO_FATAL_FAILURE(OpenSetWithOneRecordDone());
  const Bytes New = NvData(3, 2, 0x100, 0x40);
  // Without a reset: the target erase is refused, so SafeWrite stops after
  // the spare image is complete.
  Conduit.AnswerCall(Conduit.CallCount() + 4, SecureOs::Reply(-9));
  EXPECT_EQ(Write(2, 0x100, New, SecondPrivate), EFI_ABORTED);
  EXPECT_EQ(Write(2, 0x100, New, SecondPrivate), EFI_NOT_READY) << "it waits to be resumed";

  LastWrite Last = Query(4);
  EXPECT_EQ(Last.Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Last.PrivateSize, 8u);
  EXPECT_EQ(Last.Private, Bytes(4, 0xEE)) << "nothing copied";
  EXPECT_EQ(Last.Lba, 2u) << "the other outputs are filled";
  EXPECT_FALSE(Last.Complete);

  Last = Query();
  EXPECT_EQ(Last.Status, EFI_SUCCESS);
  EXPECT_EQ(Last.Lba, 2u);
  EXPECT_EQ(Last.Offset, 0x100u);
  EXPECT_EQ(Last.Length, 0x40u);
  EXPECT_EQ(Slice(Last.Private, 0, 8), Bytes(SecondPrivate, SecondPrivate + 8));
  EXPECT_FALSE(Last.Complete);

  // Resumed: the target holds the new bytes, the set is complete and the
  // spare area erased (its earlier contents are not put back).
  ASSERT_EQ(Ftw->ResumeWrite(Ftw, FvbHandle), EFI_SUCCESS);
  EXPECT_EQ(Stored(2 * BLOCK + 0x100, 0x40), New);
  EXPECT_EQ(Os.Store[WORK_AREA + 32], HEADER_COMPLETE);
  EXPECT_EQ(SpareArea(), Bytes(AREA_SIZE, 0xFF));
  EXPECT_EQ(Ftw->ResumeWrite(Ftw, FvbHandle), EFI_ABORTED) << "nothing left to resume";
  EXPECT_EQ(Query().Status, EFI_NOT_FOUND);
}

TEST_F(RestartTest, AResetAfterTheSpareImageFinishesTheWriteAtTheNextStart) {
  const Bytes Spare = NvRegion(5);
  std::copy(Spare.begin(), Spare.end(), Os.Store.begin() + SPARE_AREA);
  ASSERT_NO_FATAL_FAILURE(Start());
  const Bytes New = NvData(6, 1, 0x800, 0x900);
  // Header, flag, record, spare erase, 2 image blocks, SPARE_DONE; then the
  // target erase is cut.
  CutAfter(7);
  EXPECT_EQ(Write(1, 0x800, New), EFI_ABORTED);
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Stored(BLOCK + 0x800, 0x900), New);
  EXPECT_EQ(Os.Store[WORK_AREA + 32], HEADER_COMPLETE);
  EXPECT_EQ(Os.Store[WORK_AREA + 72], RECORD_DONE);
  EXPECT_EQ(SpareArea(), Bytes(AREA_SIZE, 0xFF)) << "erased, not restored";
}

TEST_F(RestartTest, AFirstRecordWithoutASpareImageIsClosedAtTheNextStart) {
  ASSERT_EQ(Ftw->ReserveWrites(Ftw, &Owner, 8, 2), EFI_SUCCESS);
  const Bytes Before = Stored(0, WORK_AREA);
  CutAfter(2); // the record and the spare erase
  EXPECT_EQ(Write(1, 0, NvData(1, 1, 0, 0x10), FirstPrivate), EFI_ABORTED);
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Os.Store[WORK_AREA + 32], HEADER_COMPLETE);
  EXPECT_EQ(Stored(0, WORK_AREA), Before);
  EXPECT_EQ(Query().Status, EFI_NOT_FOUND);
}

TEST_F(RestartTest, BytesAfterTheLastSetAreCompactedAwayAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(OpenSetWithOneRecordDone());
  const Bytes Set = Stored(WORK_AREA + 32, 40 + 2 * 48);
  Os.Store[WORK_AREA + 0x3000] = 0x00;
  const uint64_t Before = Writes();
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Writes() - Before, 20u) << "one compaction";
  EXPECT_EQ(Os.Store[WORK_AREA + 0x3000], 0xFF);
  EXPECT_EQ(Stored(WORK_AREA + 32, Set.size()), Set) << "the open set is kept";
  const LastWrite Last = Query();
  EXPECT_EQ(Last.Status, EFI_SUCCESS);
  EXPECT_EQ(Last.Lba, 1u);
}

// The device may hold other high words than the 0 the journal writes: the
// low words are the set, for every reader.
TEST_F(RestartTest, HighWordsOfTheCountsNeitherHoldASetOpenNorHideItsPrivateData) {
  // One record, done: the next start closes the set, and writes go on.
  PutSet(Os.Store, 32, {HEADER_RESERVED, 0x100000001ull, 0, {RECORD_DONE}});
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Os.Store[WORK_AREA + 32], HEADER_COMPLETE);
  ASSERT_EQ(Write(1, 0, NvData(1, 1, 0, 0x10)), EFI_SUCCESS);
  EXPECT_EQ(Stored(BLOCK, 0x10), NvData(1, 1, 0, 0x10));

  // Eight private bytes: room for eight is room enough.
  Os.Store = StoreWithJournal();
  PutSet(Os.Store, 32, {HEADER_RESERVED, 2, 0x100000008ull, {RECORD_DONE, RECORD_FREE}, 0x5C});
  ASSERT_NO_FATAL_FAILURE(Start());
  const LastWrite Last = Query(8);
  EXPECT_EQ(Last.Status, EFI_SUCCESS);
  EXPECT_EQ(Last.PrivateSize, 8u);
  EXPECT_EQ(Last.Private, Bytes(8, 0x5C));
  EXPECT_TRUE(Last.Complete);
}

} // namespace
