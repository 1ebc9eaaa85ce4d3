// The HOB flush: every live HOB variable reaches the NV store once, a failure
// keeps the HOB store with what is left to write, and the store is dropped
// once all of it is in the NV store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/variable/VariableServiceFixture.h"
#include "variable/store/HobStoreFlush.h"

using namespace Ostrel;

namespace {

class HobStoreFlushTest : public VariableServiceTest {
protected:
  // The HOB store as start-up hands it over, and the flag the normal world
  // reads to learn that it is gone.
  void StartWithHob(std::vector<TestRecord> Hob, std::vector<TestRecord> Nv = {}) {
    Start({.Nv = std::move(Nv), .Hob = std::move(Hob)});
    HobFlushComplete = FALSE;
    State.RuntimeCache.HobFlushComplete = &HobFlushComplete;
    Fvb.Writes.clear();
  }

  // The writes that append each record in turn from the end of the NV store.
  std::vector<FvbWrite> Appends(std::vector<TestRecord> Records) const {
    std::vector<FvbWrite> Writes;
    size_t Offset = State.NvLastOffset;
    for (const TestRecord &Record : Records) {
      TestRecord Header = Record;
      Header.State = 0xFF;
      const Bytes Image = RecordBytes(Header, Auth());
      const size_t HeaderSize = HeaderSizeOf(Auth());
      Writes.push_back(At(Offset, Bytes(Image.begin(), Image.begin() + HeaderSize)));
      Writes.push_back(At(Offset + 2, {0x7F}));
      Writes.push_back(At(Offset + HeaderSize, Bytes(Image.begin() + HeaderSize, Image.end())));
      Writes.push_back(At(Offset + 2, {0x3F}));
      Offset += AlignedRecordSize(Record, Auth());
    }
    return Writes;
  }

  // A HOB copy that was freed cannot be freed a second time.
  bool HobCopyFreed(EFI_PHYSICAL_ADDRESS Copy) const {
    return Core.Mmst()->MmFreePool(reinterpret_cast<VOID *>(static_cast<uintptr_t>(Copy))) !=
           EFI_SUCCESS;
  }

  BOOLEAN HobFlushComplete = FALSE;
};

TEST_F(HobStoreFlushTest, EveryHobVariableReachesTheNvStoreOnce) {
  StartWithHob({{.Name = u"A", .Data = {1}},
                {.Name = u"Gone", .Data = {2}, .State = 0x3D},
                {.Name = u"Half", .Data = {3}, .State = 0x7F},
                {.Name = u"Replaced", .Data = {4}, .State = 0x3E},
                {.Name = u"B", .Data = {5, 5}, .Attributes = NvBs},
                {.Name = u"Replaced", .Data = {6}},
                {.Name = u"Interrupted", .Data = {7}, .State = 0x3E}});
  const EFI_PHYSICAL_ADDRESS Copy = State.HobStoreBase;
  const std::vector<FvbWrite> Expected =
      Appends({{.Name = u"A", .Data = {1}},
               {.Name = u"B", .Data = {5, 5}, .Attributes = NvBs},
               {.Name = u"Replaced", .Data = {6}},
               {.Name = u"Interrupted", .Data = {7}}});

  FlushHobStore(nullptr, nullptr);
  EXPECT_EQ(Fvb.Writes, Expected);
  EXPECT_EQ(StateList(LiveRecords()),
            (std::vector<std::string>{"A:3F", "B:3F", "Replaced:3F", "Interrupted:3F"}));
  ExpectCacheMirrorsLiveRegion();
  EXPECT_EQ(State.HobStoreBase, 0u);
  EXPECT_EQ(State.HobStoreSize, 0u);
  EXPECT_TRUE(HobCopyFreed(Copy));
  EXPECT_EQ(HobFlushComplete, TRUE);
  EXPECT_EQ(Get(u"B").Attributes, NvBs);
  EXPECT_EQ(Get(u"Gone").Status, EFI_NOT_FOUND);

  // The store is gone: a second flush, and every later write, leave it be.
  FlushHobStore(nullptr, nullptr);
  ASSERT_EQ(Set(u"A", NvBsRt, {8}), EFI_SUCCESS);
  EXPECT_EQ(StateList(LiveRecords()),
            (std::vector<std::string>{"A:3C", "B:3F", "Replaced:3F", "Interrupted:3F", "A:3F"}));
}

TEST_F(HobStoreFlushTest, AHobVariableReplacesItsNvValueAndSameDataWritesNothing) {
  StartWithHob({{.Name = u"New", .Data = {1}}, {.Name = u"Same", .Data = {2}}},
               {{.Name = u"New", .Data = {9}}, {.Name = u"Same", .Data = {2}}});
  FlushHobStore(nullptr, nullptr);
  EXPECT_EQ(StateList(LiveRecords()), (std::vector<std::string>{"New:3C", "Same:3F", "New:3F"}));
  EXPECT_EQ(Get(u"New").Data, Bytes{1});
  EXPECT_EQ(State.HobStoreBase, 0u);
  // 0x3E, the four writes of the new record, 0x3C: nothing for "Same".
  EXPECT_EQ(Fvb.Writes.size(), 6u);
}

TEST_F(HobStoreFlushTest, TheNamedVariableIsOnlyMarkedDeletedInTheHobCopy) {
  StartWithHob({{.Name = u"Named", .Data = {1}}, {.Name = u"Other", .Data = {2}}});
  FlushHobStore(u"Named", &TestVendorGuid);
  EXPECT_EQ(StateList(LiveRecords()), std::vector<std::string>{"Other:3F"});
  EXPECT_EQ(Get(u"Named").Status, EFI_NOT_FOUND);
}

TEST_F(HobStoreFlushTest, AFailureKeepsTheHobStoreWithWhatIsLeftToWrite) {
  StartWithHob({{.Name = u"First", .Data = {1}}, {.Name = u"Second", .Data = {2}}});
  const EFI_PHYSICAL_ADDRESS Copy = State.HobStoreBase;
  // The first write of "Second" (its header) fails.
  Fvb.FailWrite = 4;
  FlushHobStore(nullptr, nullptr);

  EXPECT_EQ(State.HobStoreBase, Copy);
  EXPECT_EQ(StateList(HobRecords()), (std::vector<std::string>{"First:3D", "Second:3F"}));
  EXPECT_EQ(StateList(LiveRecords()), std::vector<std::string>{"First:3F"});
  EXPECT_EQ(HobFlushComplete, FALSE);
  EXPECT_EQ(Get(u"First").Data, Bytes{1});
  EXPECT_EQ(Get(u"Second").Data, Bytes{2});
  EXPECT_EQ(Enumerate(), (std::vector<std::u16string>{u"Second", u"First"}));

  // The next flush writes only what is left, and then drops the store.
  Fvb.FailWrite.reset();
  Fvb.Writes.clear();
  const std::vector<FvbWrite> Expected = Appends({{.Name = u"Second", .Data = {2}}});
  FlushHobStore(nullptr, nullptr);
  EXPECT_EQ(Fvb.Writes, Expected);
  EXPECT_EQ(StateList(LiveRecords()), (std::vector<std::string>{"First:3F", "Second:3F"}));
  EXPECT_EQ(State.HobStoreBase, 0u);
  EXPECT_TRUE(HobCopyFreed(Copy));
  EXPECT_EQ(HobFlushComplete, TRUE);
}

TEST_F(HobStoreFlushTest, ADeleteOfAHobOnlyVariableFlushesTheStore) {
  StartWithHob({{.Name = u"Deleted", .Data = {1}}, {.Name = u"Kept", .Data = {2}}});
  const std::vector<FvbWrite> Expected = Appends({{.Name = u"Kept", .Data = {2}}});
  EXPECT_EQ(Set(u"Deleted", NvBsRt, {}), EFI_SUCCESS);
  EXPECT_EQ(Fvb.Writes, Expected);
  EXPECT_EQ(State.HobStoreBase, 0u);
  EXPECT_EQ(Get(u"Deleted").Status, EFI_NOT_FOUND);
  EXPECT_EQ(Get(u"Kept").Data, Bytes{2});
  EXPECT_EQ(Enumerate(), std::vector<std::u16string>{u"Kept"});
}

TEST_F(HobStoreFlushTest, ANameNoRequestCanGiveIsLeftBehind) {
  StartWithHob({{.Name = u"Good", .Data = {1}}, {.Name = u"Bad", .Data = {2}}});
  // "Bad" loses its terminator: its name is not one string any more.
  Bytes Hob = HobStore();
  const size_t BadName = 28 + AlignedRecordSize({.Name = u"Good", .Data = {1}}, Auth()) + 60;
  Put16(Hob, BadName + 6, u'x');
  State.HobStoreBase = 0;
  UseHobStore(Hob);

  FlushHobStore(nullptr, nullptr);
  EXPECT_EQ(StateList(LiveRecords()), std::vector<std::string>{"Good:3F"});
  EXPECT_EQ(State.HobStoreBase, 0u);
}

TEST_F(HobStoreFlushTest, AtRunTimeTheFlushedCopyIsKept) {
  StartWithHob({{.Name = u"A", .Data = {1}}});
  const EFI_PHYSICAL_ADDRESS Copy = State.HobStoreBase;
  gAtRuntime = TRUE;
  FlushHobStore(nullptr, nullptr);
  EXPECT_EQ(StateList(LiveRecords()), std::vector<std::string>{"A:3F"});
  EXPECT_EQ(State.HobStoreBase, 0u);
  EXPECT_EQ(HobFlushComplete, TRUE);
  // Still allocated: this free is the first.
  EXPECT_FALSE(HobCopyFreed(Copy));
}

} // namespace
