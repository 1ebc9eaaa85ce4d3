// A store whose volume header is not valid while the fault-tolerant write
// journal is in force: it may be a rewrite of the NV region cut between its
// erase and its copy, which the journal's restart finishes. The store reaches
// that restart unchanged; if its header is still not valid afterwards, only
// the NV region is formatted, and the journal stays as it is.

#include <cstdint>

#include "RpmbTestFixture.h"

namespace {

class JournalInForce : public RpmbFvbTest {
protected:
  // The NV region erased (as by a rewrite cut after its erase), the journal
  // in force and the spare area holding data.
  void SetUp() override {
    Os.Store = StoreInUse();
    std::fill_n(Os.Store.begin(), NV_REGION_SIZE, 0xFF);
    std::copy(WorkAreaTemplate().begin(), WorkAreaTemplate().end(),
              Os.Store.begin() + NV_FTW_WORKING_REGION_OFFSET);
    Cut = Os.Store;
  }

  // The store with its NV region formatted and the rest as it was.
  Bytes RegionFormatted() const {
    Bytes Store = Cut;
    std::fill_n(Store.begin(), NV_REGION_SIZE, 0xFF);
    std::copy(FormattedHeaders().begin(), FormattedHeaders().end(), Store.begin());
    return Store;
  }

  Bytes Cut;
};

TEST_F(JournalInForce, TheStoreReachesTheRestartUnchanged) {
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = Start();
  EXPECT_EQ(Requests(RPMB_SERVICE_WRITE), 0u);
  EXPECT_EQ(MirrorBytes(Fvb), Cut);

  // The restart copies the region back: the volume is valid again and is kept.
  Bytes Region = StoreInUse();
  Region.resize(NV_REGION_SIZE);
  UINTN Length = NV_REGION_SIZE;
  ASSERT_EQ(Fvb->Write(Fvb, 0, 0, &Length, Region.data()), EFI_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(JournalUp());
  EXPECT_EQ(Requests(RPMB_SERVICE_WRITE), 1u);
  std::copy(Region.begin(), Region.end(), Cut.begin());
  EXPECT_EQ(Os.Store, Cut);
}

TEST_F(JournalInForce, AHeaderTheRestartLeftInvalidHasOnlyTheRegionFormatted) {
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = Start();
  const size_t Calls = Conduit.CallCount();
  ASSERT_NO_FATAL_FAILURE(JournalUp());
  ASSERT_EQ(Conduit.CallCount(), Calls + 2);
  EXPECT_EQ(Conduit.Call(Calls)[5], NV_REGION_SIZE);
  EXPECT_EQ(Conduit.Call(Calls)[6], 0u);
  EXPECT_EQ(Conduit.Call(Calls + 1)[5], 100u);
  EXPECT_EQ(Os.Store, RegionFormatted());
  EXPECT_EQ(MirrorBytes(Fvb), RegionFormatted());

  // Decided once: a later installation changes nothing.
  ASSERT_NO_FATAL_FAILURE(JournalUp());
  EXPECT_EQ(Conduit.CallCount(), Calls + 2);
}

TEST_F(JournalInForce, OnceTheRestartHasRunTheRegionIsFormattedAtOnce) {
  // The load at entry fails; the service comes up before the next use.
  Os.Refusals[RPMB_SERVICE_READ] = SecureOs::Reply(RPMB_STATUS_OUT_OF_RESOURCES);
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = Start();
  Os.Refusals.clear();
  ASSERT_NO_FATAL_FAILURE(JournalUp());
  uint8_t Byte = 0;
  UINTN Length = 1;
  ASSERT_EQ(Fvb->Read(Fvb, 0, 0, &Length, &Byte), EFI_SUCCESS);
  EXPECT_EQ(Os.Store, RegionFormatted());
}

TEST_F(JournalInForce, WithoutTheJournalTheWholeStoreIsFormattedAsBefore) {
  Os.Store[NV_FTW_WORKING_REGION_OFFSET + 20] = 0xFC; // the journal given up
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = Start();
  EXPECT_EQ(Os.Store, FormattedStore());
  EXPECT_EQ(MirrorBytes(Fvb), FormattedStore());
}

TEST_F(JournalInForce, ARegionFormatThatFailsIsTriedAgainByTheNextUse) {
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = Start();
  // The region's erase is refused: the store keeps what it held.
  Conduit.AnswerCall(Conduit.CallCount(), SecureOs::Reply(RPMB_STATUS_INVALID_PARAMETER));
  ASSERT_NO_FATAL_FAILURE(JournalUp());
  EXPECT_EQ(Os.Store, Cut);

  // The next read loads the store again, and the service being up, formats
  // the region at once.
  uint8_t Byte = 0;
  UINTN Length = 1;
  ASSERT_EQ(Fvb->Read(Fvb, 0, 0, &Length, &Byte), EFI_SUCCESS);
  EXPECT_EQ(Os.Store, RegionFormatted());
  EXPECT_EQ(MirrorBytes(Fvb), RegionFormatted());
}

} // namespace
