// Reclaim of the volatile and the NV store, over the real RPMB and
// fault-tolerant write drivers: which records an image keeps and in what
// order, the new record and the position that follows it, the reclaim for
// the OS, and what a reclaim that cannot write leaves.

#include <algorithm>

#include "VariableVendorGuids.h"
#include "tests/variable/VariableStartupFixture.h"
#include "variable/service/BootPhases.h"
#include "variable/service/RuntimeCacheSync.h"
#include "variable/store/Reclaim.h"
#include "variable/store/VariableLookup.h"

using namespace Ostrel;

namespace {

// RPMB writes of one fault-tolerant write of the whole NV store image.
constexpr uint64_t ReclaimWrites = 21;

class ReclaimTest : public VariableStartupTest {
protected:
  uint8_t *VolatileStore() const {
    return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(State().VolatileStoreBase));
  }
  std::vector<StoredRecord> VolatileRecords() const {
    return ReadStore(VolatileStore(), VOLATILE_STORE_SIZE, true);
  }
  bool CacheMirrorsDevice() const {
    return std::equal(Os.Store.begin(), Os.Store.begin() + NV_REGION_SIZE,
                      reinterpret_cast<const uint8_t *>(gNvFvHeaderCache));
  }
};

// A normal world's copies of the stores, registered in plain memory.
struct NormalWorldCopies {
  BOOLEAN ReadLock = FALSE;
  BOOLEAN PendingUpdate = FALSE;
  BOOLEAN HobFlushComplete = FALSE;
  Bytes Nv = Bytes(NvStoreSize, 0);
  Bytes Volatile = Bytes(VOLATILE_STORE_SIZE, 0);

  void Register() {
    Put32(Nv, 16, static_cast<uint32_t>(Nv.size()));
    Put32(Volatile, 16, static_cast<uint32_t>(Volatile.size()));
    RegisterRuntimeCaches(
        {&ReadLock,
         &PendingUpdate,
         &HobFlushComplete,
         {},
         {0, 0, reinterpret_cast<VAR_STORE_HEADER *>(Nv.data()), static_cast<UINT32>(Nv.size())},
         {0, 0, reinterpret_cast<VAR_STORE_HEADER *>(Volatile.data()),
          static_cast<UINT32>(Volatile.size())}});
    ASSERT_EQ(FlushPendingCacheUpdates(), EFI_SUCCESS);
  }
};

// A deleted record, a live one, its replacement that never finished, and a
// lone record in transition: the image keeps the live one and the lone one,
// turned live, in store order. The same rules for both stores.
TEST_F(ReclaimTest, TheImageHoldsTheLiveRecordsAndTheLoneOnesInTransition) {
  const std::vector<TestRecord> Records = {
      {.Name = u"R1", .Data = {1}, .State = 0x3D},
      {.Name = u"R2", .Data = {2, 2}, .State = 0x3F},
      {.Name = u"R2", .Data = {3}, .State = 0x3E},
      {.Name = u"R4", .Data = Bytes(9, 4), .State = 0x3E},
      {.Name = u"R5", .Data = {5}, .State = 0x7F},
  };
  const std::vector<std::string> Kept = {"R2:3F", "R4:3F"};
  const size_t Size = AlignedRecordSize(Records[1], true) + AlignedRecordSize(Records[3], true);

  // The NV store, after the authentication layer's own records.
  PutNvRegion(NvRegionImage(AfterFirstStart(Records), true));
  ASSERT_NO_FATAL_FAILURE(Boot());
  NormalWorldCopies Copies;
  ASSERT_NO_FATAL_FAILURE(Copies.Register());
  ASSERT_EQ(Reclaim(VARIABLE_STORE_KIND::NON_VOLATILE, RECLAIM_ONLY), EFI_SUCCESS);
  EXPECT_EQ(StateList(DeviceRecords()), StatesAfterFirstStart(Kept));
  EXPECT_EQ(DeviceRecords().back().Data, Bytes(9, 4));
  EXPECT_TRUE(CacheMirrorsDevice());
  const size_t NvSize = StoredSize(FirstStartNvRecords()) + Size;
  EXPECT_EQ(State().NvLastOffset, 28 + NvSize);
  EXPECT_EQ(State().CommonTotalSize, NvSize);
  EXPECT_TRUE(std::all_of(Os.Store.begin() + NvHeaderLength + 28 + NvSize,
                          Os.Store.begin() + NV_REGION_SIZE, [](uint8_t B) { return B == 0xFF; }));
  EXPECT_TRUE(
      std::equal(Copies.Nv.begin() + 28, Copies.Nv.end(), Os.Store.begin() + NvHeaderLength + 28))
      << "the normal world's copy follows";
  EXPECT_EQ(Get(u"R2").Data, (Bytes{2, 2}));

  // The volatile store.
  const Bytes Image = StoreImage(Records, true, VOLATILE_STORE_SIZE);
  std::copy(Image.begin(), Image.end(), VolatileStore());
  State().VolatileLastOffset = LastRecordOffset(VolatileStore(), VOLATILE_STORE_SIZE, TRUE);
  const uint64_t Writes = Os.Writes;
  ASSERT_EQ(Reclaim(VARIABLE_STORE_KIND::VOLATILE, RECLAIM_ONLY), EFI_SUCCESS);
  EXPECT_EQ(StateList(VolatileRecords()), Kept);
  EXPECT_EQ(State().VolatileLastOffset, 28 + Size);
  EXPECT_TRUE(std::all_of(VolatileStore() + 28 + Size, VolatileStore() + VOLATILE_STORE_SIZE,
                          [](uint8_t B) { return B == 0xFF; }));
  EXPECT_TRUE(std::equal(Copies.Volatile.begin(), Copies.Volatile.end(), VolatileStore()));
  EXPECT_EQ(Os.Writes, Writes) << "the volatile store is memory";
}

// A variable whose replacements were cut twice: two old records in
// transition and none added. The later one is its value, for the lookup and
// the reclaim alike.
TEST_F(ReclaimTest, TheLaterOfTwoRecordsInTransitionIsTheOneKept) {
  const std::vector<TestRecord> Records = {
      {.Name = u"V", .Data = {1}, .State = 0x3E},
      {.Name = u"V", .Data = {2}, .State = 0x3E},
      {.Name = u"Other", .Data = {3}},
  };
  PutNvRegion(NvRegionImage(AfterFirstStart(Records), true));
  ASSERT_NO_FATAL_FAILURE(Boot());
  EXPECT_EQ(Get(u"V").Data, Bytes{2});
  ASSERT_EQ(Reclaim(VARIABLE_STORE_KIND::NON_VOLATILE, RECLAIM_ONLY), EFI_SUCCESS);
  EXPECT_EQ(StateList(DeviceRecords()), StatesAfterFirstStart({"Other:3F", "V:3F"}));
  EXPECT_EQ(DeviceRecords().back().Data, Bytes{2});
  EXPECT_EQ(Get(u"V").Data, Bytes{2});
}

// A new value that only fits after a reclaim: the reclaim leaves the old
// record out itself, so the image's fault-tolerant write is all the device
// sees; the old record never goes into transition.
TEST_F(ReclaimTest, ANewValueThatNeedsAReclaimWritesOnlyTheImage) {
  const std::vector<TestRecord> Records = {
      {.Name = u"Gone", .Data = Bytes(8000, 1), .State = 0x3D},
      {.Name = u"Var", .Data = {1}},
  };
  PutNvRegion(NvRegionImage(AfterFirstStart(Records), true));
  ASSERT_NO_FATAL_FAILURE(Boot());
  const size_t Free = State().CommonSpace - State().CommonTotalSize;
  const Bytes Value(Free - 60 - NameBytes(u"Var").size() + 4, 7);
  const uint64_t Before = Os.Writes;
  ASSERT_EQ(Set(u"Var", NvBsRt, Value), EFI_SUCCESS);
  EXPECT_EQ(Os.Writes - Before, ReclaimWrites);
  EXPECT_EQ(StateList(DeviceRecords()), StatesAfterFirstStart({"Var:3F"}));
  EXPECT_EQ(Get(u"Var").Data, Value);
}

// A new record for a variable (here with an older record in transition):
// the reclaim drops both old records, puts the new one after every other live
// record, and the position names it, with nothing in transition.
TEST_F(ReclaimTest, TheNewRecordGoesLastAndThePositionFollowsIt) {
  const TestRecord Older = {.Name = u"Var", .Data = {0}, .State = 0x3E};
  const TestRecord Old = {.Name = u"Var", .Data = {1}};
  const TestRecord Other = {.Name = u"Other", .Data = {2}};
  PutNvRegion(NvRegionImage(AfterFirstStart({Older, Old, Other}), true));
  ASSERT_NO_FATAL_FAILURE(Boot());

  // The position in the store writes go to, as the update hands it over.
  VARIABLE_POSITION Position;
  ASSERT_EQ(FindVariable(u"Var", &TestVendorGuid, &Position, RUNTIME_CHECK::IGNORED), EFI_SUCCESS);
  ASSERT_NE(Position.InTransition, nullptr);
  const ptrdiff_t ToLive =
      static_cast<ptrdiff_t>(State().NvStoreBase) - reinterpret_cast<ptrdiff_t>(gNvVariableCache);
  VARIABLE_POSITION Live = {Position.Current + ToLive, Position.InTransition + ToLive,
                            Position.End + ToLive, Position.Start + ToLive, FALSE};
  const TestRecord Replacement = {.Name = u"Var", .Data = Bytes(100, 9), .State = 0xFF};
  Bytes Record = RecordBytes(Replacement, true);
  Record.resize(AlignedRecordSize(Replacement, true), 0xFF);
  ASSERT_EQ(Reclaim(VARIABLE_STORE_KIND::NON_VOLATILE, {&Live, Record.data(), Record.size()}),
            EFI_SUCCESS);

  EXPECT_EQ(StateList(DeviceRecords()), StatesAfterFirstStart({"Other:3F", "Var:3F"}));
  EXPECT_EQ(DeviceRecords().back().Data, Bytes(100, 9));
  const size_t Layer = StoredSize(FirstStartNvRecords());
  const size_t NewAt = 28 + Layer + AlignedRecordSize(Other, true);
  EXPECT_EQ(Live.Current, Live.Start + (NewAt - 28));
  EXPECT_EQ(Live.InTransition, nullptr);
  EXPECT_EQ(State().NvLastOffset, NewAt + Record.size());
  EXPECT_EQ(State().CommonTotalSize, Layer + AlignedRecordSize(Other, true) + Record.size());
  EXPECT_TRUE(CacheMirrorsDevice());
  EXPECT_EQ(Get(u"Var").Data, Bytes(100, 9));
}

// Once, at ready-to-boot, when less than a largest variable of either kind
// still fits: 0x3000 bytes of records leave 16,284 - 0x3000, below 0x2000.
TEST_F(ReclaimTest, TheReclaimForTheOsRunsOnceWhenTheRoomIsLow) {
  struct Case {
    const char *What;
    size_t Dead; // data bytes of a deleted record
    bool Reclaims;
  };
  const TestRecord Live = {.Name = u"Live", .Data = {1}};
  // The error flag an earlier end of DXE left: this one writes nothing.
  const TestRecord Flag = {.Name = u"VarErrorFlag", .Data = {0xFF}, .Guid = VAR_ERROR_FLAG_GUID};
  const size_t Header = 60 + NameBytes(u"Dead").size();
  const size_t Layer = StoredSize(FirstStartNvRecords());
  const Case Cases[] = {
      {"0x3000 bytes used",
       0x3000 - Layer - AlignedRecordSize(Live, true) - AlignedRecordSize(Flag, true) - Header,
       true},
      {"room for the largest authenticated variable", 100, false},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    Os.Store = StoreWithJournal();
    PutNvRegion(NvRegionImage(
        AfterFirstStart(
            {Live, Flag, {.Name = u"Dead", .Data = Bytes(Each.Dead, 2), .State = 0x3D}}),
        true));
    ASSERT_NO_FATAL_FAILURE(Boot());
    if (Each.Reclaims) {
      ASSERT_EQ(State().CommonTotalSize, 0x3000u);
    }
    const uint64_t Before = Os.Writes;
    EXPECT_EQ(ReadyToBoot(), EFI_SUCCESS);
    EXPECT_EQ(Os.Writes > Before, Each.Reclaims);
    EXPECT_EQ(StateList(DeviceRecords()).size(),
              FirstStartNvRecords().size() + (Each.Reclaims ? 2u : 3u));
    const uint64_t After = Os.Writes;
    EXPECT_EQ(ReadyToBoot(), EFI_SUCCESS);
    EXPECT_EQ(Os.Writes, After) << "a second ready-to-boot reclaims nothing";
  }
}

// The reclaim for the OS rewrites a full store only when that frees
// something: a deleted record, one in transition (superseded, or a lone one
// kept as live), or stray bytes after the records. A store that already is
// its compacted image is left as it is, boot after boot.
TEST_F(ReclaimTest, TheReclaimForTheOsSkipsAStoreWithNothingToFree) {
  struct Case {
    const char *What;
    std::vector<TestRecord> Extra;
    bool Stray;
    bool Reclaims;
  };
  const TestRecord Flag = {.Name = u"VarErrorFlag", .Data = {0xFF}, .Guid = VAR_ERROR_FLAG_GUID};
  // Enough to leave less room than a largest variable.
  const TestRecord Fill = {.Name = u"Fill", .Data = Bytes(0x2800, 1)};
  const Case Cases[] = {
      {"nothing to free", {}, false, false},
      {"a deleted record", {{.Name = u"Dead", .Data = {2}, .State = 0x3D}}, false, true},
      {"a superseded record in transition",
       {{.Name = u"V", .Data = {3}, .State = 0x3E}, {.Name = u"V", .Data = {4}}},
       false,
       true},
      {"a lone record in transition", {{.Name = u"V", .Data = {5}, .State = 0x3E}}, false, true},
      {"stray bytes after the records", {}, true, true},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    std::vector<TestRecord> Records = {Flag, Fill};
    Records.insert(Records.end(), Each.Extra.begin(), Each.Extra.end());
    Os.Store = StoreWithJournal();
    PutNvRegion(NvRegionImage(AfterFirstStart(Records), true));
    ASSERT_NO_FATAL_FAILURE(Boot());
    if (Each.Stray) {
      // Left after start-up, which repairs what it finds: on the device, in
      // the live store and in the NV cache alike.
      const size_t At = State().NvLastOffset + 40;
      Os.Store[NvHeaderLength + At] = 0x12;
      PointerAt<UINT8>(State().NvStoreBase)[At] = 0x12;
      reinterpret_cast<UINT8 *>(gNvVariableCache)[At] = 0x12;
    }
    ASSERT_LT(State().CommonRuntimeSpace - State().CommonTotalSize, State().MaxAuthVariableSize);
    const uint64_t Before = Os.Writes;
    EXPECT_EQ(ReadyToBoot(), EFI_SUCCESS);
    // The error flag may take a record of its own: the image takes more.
    EXPECT_EQ(Os.Writes - Before >= ReclaimWrites, Each.Reclaims);
    EXPECT_TRUE(CacheMirrorsDevice());
    EXPECT_TRUE(std::all_of(Os.Store.begin() + NvHeaderLength + State().NvLastOffset,
                            Os.Store.begin() + NV_REGION_SIZE,
                            [](uint8_t B) { return B == 0xFF; }));
    const uint64_t After = Os.Writes;
    EXPECT_EQ(ReadyToBoot(), EFI_SUCCESS);
    EXPECT_EQ(Os.Writes, After) << "a compacted store is not written again";
  }
}

// A reclaim whose fault-tolerant write fails leaves the device as it was,
// the NV cache equal to it, its end where the records end and every record
// counted, deleted ones too.
TEST_F(ReclaimTest, AFailedWriteLeavesTheStoreAndCountsEveryRecord) {
  const std::vector<TestRecord> Records = AfterFirstStart(
      {{.Name = u"Live", .Data = {1}}, {.Name = u"Dead", .Data = Bytes(50, 2), .State = 0x3D}});
  PutNvRegion(NvRegionImage(Records, true));
  ASSERT_NO_FATAL_FAILURE(Boot());
  const Bytes Before = Os.Store;
  const UINT32 End = State().NvLastOffset;
  // Totals that disagree with the store, as they could after a failure.
  State().CommonTotalSize = 7;
  State().NvLastOffset = 28;
  Os.Refusals[RPMB_SERVICE_WRITE] = SecureOs::Reply(RPMB_STATUS_INVALID_PARAMETER);
  EXPECT_NE(Reclaim(VARIABLE_STORE_KIND::NON_VOLATILE, RECLAIM_ONLY), EFI_SUCCESS);
  EXPECT_EQ(Os.Store, Before);
  EXPECT_TRUE(CacheMirrorsDevice());
  EXPECT_EQ(State().NvLastOffset, End);
  EXPECT_EQ(State().CommonTotalSize, StoredSize(Records));
  Os.Refusals.clear();
  EXPECT_EQ(Get(u"Live").Data, Bytes{1});
}

// Before the write service is ready the NV store that writes go to is the NV
// cache itself, where the image would be built: no NV reclaim runs then.
TEST_F(ReclaimTest, NoNvReclaimRunsBeforeTheWriteServiceIsReady) {
  PutNvRegion(NvRegionImage({{.Name = u"Dead", .Data = Bytes(8000, 1), .State = 0x3D}}, true));
  ASSERT_NO_FATAL_FAILURE(Boot({Driver::Pellin, Driver::Ostrel}));
  const Bytes Cache(reinterpret_cast<uint8_t *>(gNvFvHeaderCache),
                    reinterpret_cast<uint8_t *>(gNvFvHeaderCache) + NV_REGION_SIZE);
  const UINT32 End = State().NvLastOffset;
  EXPECT_EQ(Reclaim(VARIABLE_STORE_KIND::NON_VOLATILE, RECLAIM_ONLY), EFI_NOT_AVAILABLE_YET);
  EXPECT_TRUE(
      std::equal(Cache.begin(), Cache.end(), reinterpret_cast<uint8_t *>(gNvFvHeaderCache)));
  EXPECT_EQ(State().NvLastOffset, End);
  EXPECT_EQ(Os.Writes, 0u);
}

// A volatile variable that does not fit in a store of dead records goes in
// after the compaction; without pool for the image the store stays.
TEST_F(ReclaimTest, AFullVolatileStoreIsCompactedForTheWriteUnlessThereIsNoPool) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  const Bytes Image = StoreImage({{.Name = u"Kept", .Data = {1}, .Attributes = BsRt},
                                  {.Name = u"Dead",
                                   .Data = Bytes(VOLATILE_STORE_SIZE - 200, 2),
                                   .Attributes = BsRt,
                                   .State = 0x3D}},
                                 true, VOLATILE_STORE_SIZE);
  std::copy(Image.begin(), Image.end(), VolatileStore());
  State().VolatileLastOffset = LastRecordOffset(VolatileStore(), VOLATILE_STORE_SIZE, TRUE);

  {
    MmramExhaustion Exhausted(Mmst());
    EXPECT_EQ(Set(u"New", BsRt, Bytes(300, 3)), EFI_OUT_OF_RESOURCES);
  }
  EXPECT_TRUE(std::equal(Image.begin(), Image.end(), VolatileStore()));

  ASSERT_EQ(Set(u"New", BsRt, Bytes(300, 3)), EFI_SUCCESS);
  EXPECT_EQ(StateList(VolatileRecords()), (std::vector<std::string>{"Kept:3F", "New:3F"}));
  EXPECT_EQ(Get(u"New").Data, Bytes(300, 3));
  EXPECT_EQ(Get(u"Kept").Data, Bytes{1});
}

} // namespace
