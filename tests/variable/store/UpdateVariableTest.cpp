// The update paths and the exact device writes each one makes: a new NV
// record, a replacement, a delete, a same-data rewrite, appends, the volatile
// store, failures at each write, the out-of-space paths and the HOB store.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/variable/VariableServiceFixture.h"
#include "variable/store/UpdateVariable.h"

using namespace Ostrel;

namespace {

constexpr UINT32 AP = EFI_VARIABLE_APPEND_WRITE;
constexpr UINT32 HR = EFI_VARIABLE_HARDWARE_ERROR_RECORD;

class UpdateVariableTest : public VariableServiceTest {
protected:
  // Data written at a store offset of the NV store, one Write per block touched.
  static std::vector<FvbWrite> Blocks(size_t StoreOffset, const Bytes &Data) {
    std::vector<FvbWrite> Writes;
    size_t Done = 0;
    while (Done < Data.size()) {
      const size_t DeviceOffset = NvHeaderLength + StoreOffset + Done;
      const size_t Room = RPMB_BLOCK_SIZE - DeviceOffset % RPMB_BLOCK_SIZE;
      const size_t Count = std::min(Room, Data.size() - Done);
      Writes.push_back(
          At(StoreOffset + Done, Bytes(Data.begin() + static_cast<ptrdiff_t>(Done),
                                       Data.begin() + static_cast<ptrdiff_t>(Done + Count))));
      Done += Count;
    }
    return Writes;
  }

  static FvbWrite StateWrite(size_t RecordOffset, uint8_t Value) {
    return At(RecordOffset + 2, {Value});
  }

  // The writes that append Record at StoreOffset: header with state 0xFF,
  // state 0x7F, name and data, state 0x3F.
  std::vector<FvbWrite> AppendWrites(size_t StoreOffset, TestRecord Record) const {
    Record.State = 0xFF;
    const Bytes Image = RecordBytes(Record, Auth());
    const size_t Header = HeaderSizeOf(Auth());
    std::vector<FvbWrite> Writes = Blocks(StoreOffset, Bytes(Image.begin(), Image.begin() + 60));
    if (Header != 60) {
      Writes = Blocks(StoreOffset, Bytes(Image.begin(), Image.begin() + 32));
    }
    Writes.push_back(StateWrite(StoreOffset, 0x7F));
    for (const FvbWrite &Write :
         Blocks(StoreOffset + Header,
                Bytes(Image.begin() + static_cast<ptrdiff_t>(Header), Image.end()))) {
      Writes.push_back(Write);
    }
    Writes.push_back(StateWrite(StoreOffset, 0x3F));
    return Writes;
  }

  static std::vector<FvbWrite> Concat(std::initializer_list<std::vector<FvbWrite>> Parts) {
    std::vector<FvbWrite> All;
    for (const std::vector<FvbWrite> &Part : Parts) {
      All.insert(All.end(), Part.begin(), Part.end());
    }
    return All;
  }

  // Updates through the core directly, as the authentication layer and the
  // HOB flush do.
  EFI_STATUS Update(const std::u16string &Name, UINT32 Attributes, Bytes Data) {
    VARIABLE_POSITION Position;
    (void)FindVariable(Name.c_str(), &TestVendorGuid, &Position, RUNTIME_CHECK::APPLIED);
    return UpdateVariable({.VariableName = Name.c_str(),
                           .VendorGuid = &TestVendorGuid,
                           .Data = Data.data(),
                           .DataSize = Data.size(),
                           .Attributes = Attributes},
                          &Position);
  }
};

TEST_F(UpdateVariableTest, ANewNvRecordIsFourWrites) {
  for (bool Format : {true, false}) {
    SCOPED_TRACE(Format ? "authenticated" : "plain");
    Start({.Nv = {{.Name = u"Old", .Data = {9}}}, .Auth = Format});
    Fvb.Writes.clear();
    const UINT32 End = State.NvLastOffset;
    const UINT32 Total = State.CommonTotalSize;
    const TestRecord New = {.Name = u"Var", .Data = {1, 2, 3}};
    ASSERT_EQ(Set(u"Var", NvBsRt, {1, 2, 3}), EFI_SUCCESS);

    EXPECT_EQ(Fvb.Writes, AppendWrites(End, New));
    EXPECT_EQ(Fvb.Writes.size(), 4u);
    EXPECT_EQ(StateList(LiveRecords()), (std::vector<std::string>{"Old:3F", "Var:3F"}));
    ExpectCacheMirrorsLiveRegion();
    EXPECT_EQ(State.NvLastOffset, End + AlignedRecordSize(New, Format));
    EXPECT_EQ(State.CommonTotalSize, Total + AlignedRecordSize(New, Format));
    EXPECT_EQ(Get(u"Var").Data, (Bytes{1, 2, 3}));
  }
}

TEST_F(UpdateVariableTest, ARecordAcrossABlockBoundaryIsWrittenOneWritePerBlock) {
  struct Case {
    const char *What;
    size_t Offset; // where the new record starts, from the store's start
    size_t DataSize;
    size_t Writes;
  };
  // The first block boundary lies at store offset 0x1000 - 72 = 0xFB8.
  const Case Cases[] = {
      {"boundary in the data", 0xF80, 100, 5},
      {"boundary in the header, after the state", 0xF90, 100, 5},
      {"two boundaries in the data", 0xF80, 0x1100, 6},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    // A filler record that ends exactly where the new record is to start.
    Start({.Nv = {{.Name = u"Fill", .Data = Bytes(Each.Offset - 28 - 60 - 10, 0x11)}}});
    ASSERT_EQ(State.NvLastOffset, Each.Offset);
    Fvb.Writes.clear();
    const TestRecord New = {.Name = u"Wide", .Data = Bytes(Each.DataSize, 0x5C)};
    ASSERT_EQ(Set(u"Wide", NvBsRt, New.Data), EFI_SUCCESS);
    EXPECT_EQ(Fvb.Writes, AppendWrites(Each.Offset, New));
    EXPECT_EQ(Fvb.Writes.size(), Each.Writes);
    ExpectCacheMirrorsLiveRegion();
    EXPECT_EQ(Get(u"Wide").Data, New.Data);
  }
}

TEST_F(UpdateVariableTest, AReplacementMovesTheOldRecordThroughInTransitionToDeleted) {
  struct Case {
    const char *What;
    std::vector<TestRecord> Before;
    size_t Current;   // offset of the record found
    int InTransition; // offset of the older record in transition, or -1
    std::vector<std::string> After;
  };
  const Case Cases[] = {
      {"one record", {{.Name = u"Var", .Data = {1}}}, 28, -1, {"Var:3C", "Var:3F"}},
      {"an interrupted replacement before it",
       {{.Name = u"Var", .Data = {0}, .State = 0x3E}, {.Name = u"Var", .Data = {1}}},
       28 + 72,
       28,
       {"Var:3C", "Var:3C", "Var:3F"}},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    Start({.Nv = Each.Before});
    Fvb.Writes.clear();
    const UINT32 End = State.NvLastOffset;
    ASSERT_EQ(Set(u"Var", NvBsRt, {2, 2}), EFI_SUCCESS);
    // An older record in transition is deleted first, so that the variable
    // never has two; 0x3F -> 0x3E before the new record is written, 0x3E ->
    // 0x3C after it.
    std::vector<FvbWrite> Expected;
    if (Each.InTransition >= 0) {
      Expected.push_back(StateWrite(static_cast<size_t>(Each.InTransition), 0x3C));
    }
    Expected.push_back(StateWrite(Each.Current, 0x3E));
    for (const FvbWrite &Write : AppendWrites(End, {.Name = u"Var", .Data = {2, 2}})) {
      Expected.push_back(Write);
    }
    Expected.push_back(StateWrite(Each.Current, 0x3C));
    EXPECT_EQ(Fvb.Writes, Expected);
    EXPECT_EQ(StateList(LiveRecords()), Each.After);
    ExpectCacheMirrorsLiveRegion();
    EXPECT_EQ(Get(u"Var").Data, (Bytes{2, 2}));
  }
}

TEST_F(UpdateVariableTest, ADeleteClearsStateBitsOnly) {
  struct Case {
    const char *What;
    std::vector<TestRecord> Before;
    std::vector<FvbWrite> Writes;
    std::vector<std::string> After;
  };
  const Case Cases[] = {
      {"one record", {{.Name = u"Var", .Data = {1}}}, {StateWrite(28, 0x3D)}, {"Var:3D"}},
      {"with an interrupted replacement",
       {{.Name = u"Var", .Data = {0}, .State = 0x3E}, {.Name = u"Var", .Data = {1}}},
       {StateWrite(28, 0x3C), StateWrite(28 + 72, 0x3D)},
       {"Var:3C", "Var:3D"}},
      {"only the interrupted one",
       {{.Name = u"Var", .Data = {0}, .State = 0x3E}},
       {StateWrite(28, 0x3C)},
       {"Var:3C"}},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    Start({.Nv = Each.Before});
    Fvb.Writes.clear();
    const UINT32 End = State.NvLastOffset;
    ASSERT_EQ(Set(u"Var", NvBsRt, {}), EFI_SUCCESS);
    EXPECT_EQ(Fvb.Writes, Each.Writes);
    EXPECT_EQ(StateList(LiveRecords()), Each.After);
    ExpectCacheMirrorsLiveRegion();
    EXPECT_EQ(Get(u"Var").Status, EFI_NOT_FOUND);
    EXPECT_EQ(State.NvLastOffset, End);
  }
}

TEST_F(UpdateVariableTest, RewritingTheSameDataWritesNothing) {
  Start({.Nv = {{.Name = u"Var", .Data = {1, 2, 3}}}});
  Fvb.Writes.clear();
  const Bytes Before = NvCopy;
  EXPECT_EQ(Set(u"Var", NvBsRt, {1, 2, 3}), EFI_SUCCESS);
  EXPECT_TRUE(Fvb.Writes.empty());
  EXPECT_EQ(NvCopy, Before);

  // An append of nothing is a rewrite all the same: a new record, the old deleted.
  const UINT32 End = State.NvLastOffset;
  EXPECT_EQ(Set(u"Var", NvBsRt | AP, {}), EFI_SUCCESS);
  EXPECT_EQ(Fvb.Writes, Concat({{StateWrite(28, 0x3E)},
                                AppendWrites(End, {.Name = u"Var", .Data = {1, 2, 3}}),
                                {StateWrite(28, 0x3C)}}));
  EXPECT_EQ(Get(u"Var").Data, (Bytes{1, 2, 3}));
}

TEST_F(UpdateVariableTest, AppendsMergeUpToTheSizeLimit) {
  Start({.Nv = {{.Name = u"Var", .Data = {1, 2}}}});
  ASSERT_EQ(Set(u"Var", NvBsRt | AP, {3}), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Var").Data, (Bytes{1, 2, 3}));
  EXPECT_EQ(StateList(LiveRecords()), (std::vector<std::string>{"Var:3C", "Var:3F"}));
  EXPECT_EQ(LiveRecords()[1].Attributes, NvBsRt) << "the append bit is never stored";

  // Header, name ("Var", 8 bytes) and both parts of the data must stay within 0x2000.
  Fvb.Writes.clear();
  const Bytes Before = NvCopy;
  const size_t Room = 0x2000 - 60 - 8 - 3;
  EXPECT_EQ(Set(u"Var", NvBsRt | AP, Bytes(Room + 1, 4)), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Fvb.Writes.empty());
  EXPECT_EQ(NvCopy, Before);
  ASSERT_EQ(Set(u"Var", NvBsRt | AP, Bytes(Room, 4)), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Var").Data.size(), 0x2000u - 68);

  // Appending nothing to a variable that does not exist creates nothing.
  Fvb.Writes.clear();
  EXPECT_EQ(Set(u"Missing", NvBsRt | AP, {}), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Missing").Status, EFI_NOT_FOUND);
  EXPECT_TRUE(Fvb.Writes.empty());
}

TEST_F(UpdateVariableTest, AFailedWriteLeavesTheOldOrTheNewValueReadable) {
  // A replacement makes six writes: old state 0x3E, four for the new record,
  // old state 0x3C. Fail each in turn.
  struct Case {
    size_t FailingWrite;
    Bytes Readable;
    std::vector<UINT8> After; // the states of the live NV store
  };
  const Case Cases[] = {
      {0, {1}, {0x3F}},       {1, {1}, {0x3E}},       {2, {1}, {0x3E, 0xFF}},
      {3, {1}, {0x3E, 0x7F}}, {4, {1}, {0x3E, 0x7F}}, {5, {2}, {0x3E, 0x3F}},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(testing::Message() << "failing write " << Each.FailingWrite);
    Start({.Nv = {{.Name = u"Var", .Data = {1}}}});
    Fvb.Writes.clear();
    Fvb.FailWrite = Each.FailingWrite;
    const UINT32 End = State.NvLastOffset;
    EXPECT_EQ(Set(u"Var", NvBsRt, {2}), EFI_DEVICE_ERROR);
    EXPECT_EQ(Fvb.Writes.size(), Each.FailingWrite + 1) << "nothing after the failure";
    EXPECT_EQ(Get(u"Var").Data, Each.Readable);
    std::vector<UINT8> States;
    for (const StoredRecord &Record : LiveRecords()) {
      States.push_back(Record.State);
    }
    EXPECT_EQ(States, Each.After);

    // The store goes on working: the next write lands where the failed one
    // began, and the cache and the device agree again.
    Fvb.FailWrite.reset();
    ASSERT_EQ(Set(u"Var", NvBsRt, {3}), EFI_SUCCESS);
    EXPECT_EQ(Get(u"Var").Data, Bytes{3});
    if (Each.FailingWrite < 5) {
      EXPECT_EQ(LiveRecords().back().Offset, End);
    }
    ExpectCacheMirrorsLiveRegion();
  }
}

TEST_F(UpdateVariableTest, TheVolatileStoreIsWrittenInMemoryOnly) {
  Start({.Volatile = {{.Name = u"Old", .Data = {1}, .Attributes = BsRt}}});
  Fvb.Writes.clear();
  ASSERT_EQ(Set(u"New", BsRt, {2}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Old", BsRt, {3}), EFI_SUCCESS);
  EXPECT_EQ(StateList(VolatileRecords()), (std::vector<std::string>{"Old:3C", "New:3F", "Old:3F"}));
  ASSERT_EQ(Set(u"New", BsRt, {}), EFI_SUCCESS);
  EXPECT_EQ(StateList(VolatileRecords()), (std::vector<std::string>{"Old:3C", "New:3D", "Old:3F"}));
  EXPECT_EQ(State.VolatileLastOffset, 28u + 3 * 72);
  EXPECT_TRUE(Fvb.Writes.empty());
  EXPECT_EQ(Get(u"Old").Data, Bytes{3});
}

TEST_F(UpdateVariableTest, AtRuntimeOnlyNonVolatileRuntimeVariablesChange) {
  Start({.Nv = {{.Name = u"Nv", .Data = {1}}},
         .Volatile = {{.Name = u"Volatile", .Data = {1}, .Attributes = BsRt}}});
  gAtRuntime = TRUE;
  EXPECT_EQ(Set(u"Volatile", BsRt, {2}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(u"Volatile", 0, {}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(u"NewVolatile", BsRt, {2}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"NewBoot", NvBs, {2}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"Nv", NvBsRt, {2}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"NewNv", NvBsRt, {2}), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Volatile").Data, Bytes{1});
  EXPECT_EQ(Get(u"Nv").Data, Bytes{2});
}

// Live records, Lead first, that leave 40 bytes of a store of StoreBytes
// (from offset 28): too few for the new record, and nothing a reclaim could
// give back but Lead's own room.
std::vector<TestRecord> FullOfLiveRecords(size_t StoreBytes, UINT32 Attributes,
                                          std::vector<TestRecord> Lead = {}) {
  size_t Fill = StoreBytes - 28 - 40 - 60 - NameBytes(u"Fill").size();
  for (TestRecord &Each : Lead) {
    Each.Attributes = Attributes;
    Fill -= AlignedRecordSize(Each, true);
  }
  Lead.push_back({.Name = u"Fill", .Data = Bytes(Fill, 0x5A), .Attributes = Attributes});
  return Lead;
}

// A new variable or a new value: with no room, nothing is written, not
// even the old record's step into transition.
TEST_F(UpdateVariableTest, AFullStoreRefusesTheWriteAndStaysAsItWas) {
  struct Case {
    const char *What;
    const char16_t *Name;
    bool Runtime;
    UINT32 Attributes;
    std::vector<TestRecord> Nv;
    std::vector<TestRecord> Volatile;
    void (*Fill)(VARIABLE_SERVICE_STATE &);
  };
  const std::vector<TestRecord> One = {{.Name = u"Var", .Data = {1}}};
  const auto Nothing = [](VARIABLE_SERVICE_STATE &) {};
  const auto AtLimit = [](VARIABLE_SERVICE_STATE &S) { S.CommonTotalSize = S.CommonSpace - 60; };
  const Case Cases[] = {
      // Before run time the reclaim runs, and cannot make room.
      {"NV store full of live records",
       u"New",
       false,
       NvBsRt,
       FullOfLiveRecords(NvStoreSize, NvBsRt),
       {},
       Nothing},
      {"NV store full, a new value",
       u"Var",
       false,
       NvBsRt,
       FullOfLiveRecords(NvStoreSize, NvBsRt, One),
       {},
       Nothing},
      {"NV totals at the limit, at run time", u"New", true, NvBsRt, One, {}, AtLimit},
      {"NV totals at the limit, a new value at run time", u"Var", true, NvBsRt, One, {}, AtLimit},
      {"hardware error record", u"New", false, NvBsRt | HR, One, {}, Nothing},
      {"hardware error record, at run time", u"New", true, NvBsRt | HR, One, {}, Nothing},
      {"volatile store full of live records", u"New", false, BsRt, One,
       FullOfLiveRecords(VOLATILE_STORE_SIZE, BsRt), Nothing},
      {"volatile store full, a new value",
       u"Var",
       false,
       BsRt,
       {},
       FullOfLiveRecords(VOLATILE_STORE_SIZE, BsRt, One),
       Nothing},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    Start({.Nv = Each.Nv, .Volatile = Each.Volatile});
    Each.Fill(State);
    gAtRuntime = Each.Runtime;
    Fvb.Writes.clear();
    const Bytes Before = Fvb.Device;
    const Bytes VolatileBefore = VolatileBlock;
    EXPECT_EQ(Update(Each.Name, Each.Attributes, Bytes(100, 1)), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(Fvb.Writes.empty());
    EXPECT_EQ(Fvb.Device, Before);
    EXPECT_TRUE(std::equal(VolatileBlock.begin(), VolatileBlock.begin() + VOLATILE_STORE_SIZE,
                           VolatileBefore.begin()));
    ExpectCacheMirrorsLiveRegion();
  }
}

// Whatever the totals say, a record never runs past the NV store: the update
// takes the reclaim's path, and a reclaim that cannot write (no
// fault-tolerant write service here) leaves the store as it was, its end and
// totals counted from what it holds.
TEST_F(UpdateVariableTest, ARecordThatWouldRunPastTheStoreGoesToTheReclaim) {
  Start({.Nv = {{.Name = u"Var", .Data = {1}}}});
  const UINT32 End = State.NvLastOffset;
  const UINT32 Total = State.CommonTotalSize;
  State.NvLastOffset = NvStoreSize - 64;
  Fvb.Writes.clear();
  const Bytes Before = Fvb.Device;
  EXPECT_EQ(Update(u"New", NvBsRt, Bytes(8, 1)), EFI_NOT_FOUND);
  EXPECT_TRUE(Fvb.Writes.empty());
  EXPECT_EQ(Fvb.Device, Before);
  ExpectCacheMirrorsLiveRegion();
  EXPECT_EQ(State.NvLastOffset, End);
  EXPECT_EQ(State.CommonTotalSize, Total);
}

TEST_F(UpdateVariableTest, ARecordLargerThanTheScratchAreaIsNeverAssembled) {
  // A volatile hardware error record may reach the core with up to 0x8000
  // bytes; the scratch area holds 0x2800.
  Start({});
  EXPECT_EQ(Update(u"Huge", BsRt | HR, Bytes(0x3000, 1)), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(VolatileRecords().empty());
  ASSERT_EQ(Update(u"Huge", BsRt | HR, Bytes(0x100, 1)), EFI_SUCCESS);
  EXPECT_EQ(Update(u"Huge", BsRt | HR | AP, Bytes(0x2800, 1)), EFI_INVALID_PARAMETER);
}

TEST_F(UpdateVariableTest, AHobVariableIsWrittenToTheNvStore) {
  Start({.Hob = std::vector<TestRecord>{{.Name = u"FromHob", .Data = {1}},
                                        {.Name = u"HobOnly", .Data = {1}}}});
  const UINT32 End = State.NvLastOffset;
  const TestRecord Written = {.Name = u"FromHob", .Data = {2}};
  ASSERT_EQ(Set(u"FromHob", NvBsRt, {2}), EFI_SUCCESS);
  // The new value goes to the NV store; the flush that follows brings the
  // rest of the HOB store along and drops it.
  EXPECT_EQ(Fvb.Writes, Concat({AppendWrites(End, Written),
                                AppendWrites(End + AlignedRecordSize(Written, Auth()),
                                             {.Name = u"HobOnly", .Data = {1}})}));
  EXPECT_EQ(StateList(LiveRecords()), (std::vector<std::string>{"FromHob:3F", "HobOnly:3F"}));
  EXPECT_EQ(State.HobStoreBase, 0u);
  EXPECT_EQ(Get(u"FromHob").Data, Bytes{2});
  EXPECT_EQ(Get(u"HobOnly").Data, Bytes{1});
}

TEST_F(UpdateVariableTest, NothingOnTheUpdatePathAllocates) {
  Start({.Nv = {{.Name = u"Var", .Data = {1}}},
         .Volatile = {{.Name = u"Vol", .Data = {1}, .Attributes = BsRt}}});
  // The image's system table with its allocation services turned into traps.
  static EFI_MM_SYSTEM_TABLE Trap;
  Trap = *Core.Mmst();
  Trap.MmAllocatePool = [](EFI_MEMORY_TYPE, UINTN, VOID **) -> EFI_STATUS {
    ADD_FAILURE() << "MmAllocatePool on the update path";
    return EFI_OUT_OF_RESOURCES;
  };
  Trap.MmAllocatePages = [](EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN,
                            EFI_PHYSICAL_ADDRESS *) -> EFI_STATUS {
    ADD_FAILURE() << "MmAllocatePages on the update path";
    return EFI_OUT_OF_RESOURCES;
  };
  gMmst = &Trap;
  EXPECT_EQ(Set(u"New", NvBsRt, Bytes(100, 1)), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Var", NvBsRt, {2}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Var", NvBsRt | AP, {3}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Var", NvBsRt, {}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Vol", BsRt, {2}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Vol", 0, {}), EFI_SUCCESS);
  gMmst = Core.Mmst();
}

} // namespace
