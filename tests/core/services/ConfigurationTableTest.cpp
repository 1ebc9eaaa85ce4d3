/*
 * Checks how the core adds, replaces, deletes and looks up entries of the configuration table, and
 * how the entry array grows. Tests install numbered GUIDs with numbered table pointers through the
 * system table, then read the array back as a driver would. For the growth tests PoolRecorder
 * takes over the table's two pool slots, counts what passes through and can refuse memory.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/HobList.h"
#include "core/services/CoreServices.h"
#include "tests/support/MmCoreEnvironment.h"

namespace {

using namespace Halvard;

EFI_GUID GuidNumber(UINT32 Number) {
  return {0xC0F16000u + Number, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 1, 2, 3, 4}};
}

// Made-up addresses, distinct for each number. The tests only compare them and never read through
// them.
VOID *TableNumber(UINT32 Number) {
  return reinterpret_cast<VOID *>(0x10000u + 0x10u * Number);
}

// Watches the table's pool slots on the way to the real allocator: the size of
// every allocation, every block freed, and a switch that refuses allocations.
struct PoolRecorder {
  // Static because the slots hold plain function pointers with no place for an object. Two
  // recorders alive at once would therefore share and overwrite this state.
  static inline std::vector<UINTN> AllocatedSizes;
  static inline std::vector<VOID *> Freed;
  static inline bool Refuse = false;
  static inline EFI_ALLOCATE_POOL RealAllocate = nullptr;
  static inline EFI_FREE_POOL RealFree = nullptr;

  static EFI_STATUS Allocate(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
    // A refused request is not added to AllocatedSizes, which holds only the sizes passed on to
    // the real allocator.
    if (Refuse) {
      return EFI_OUT_OF_RESOURCES;
    }
    AllocatedSizes.push_back(Size);
    return RealAllocate(Type, Size, Buffer);
  }
  static EFI_STATUS Free(VOID *Buffer) {
    Freed.push_back(Buffer);
    return RealFree(Buffer);
  }

  explicit PoolRecorder(EFI_MM_SYSTEM_TABLE *Mmst) : Table(Mmst) {
    AllocatedSizes.clear();
    Freed.clear();
    Refuse = false;
    // The real functions must be saved before the slots are replaced; otherwise Allocate and Free
    // would call themselves.
    RealAllocate = Mmst->MmAllocatePool;
    RealFree = Mmst->MmFreePool;
    Mmst->MmAllocatePool = Allocate;
    Mmst->MmFreePool = Free;
  }
  // Puts the real functions back when the test ends, before the fixture's core is torn down.
  ~PoolRecorder() {
    Table->MmAllocatePool = RealAllocate;
    Table->MmFreePool = RealFree;
  }
  EFI_MM_SYSTEM_TABLE *Table;
};

class ConfigurationTable : public ::testing::Test {
protected:
  EFI_STATUS Install(const EFI_GUID &Guid, VOID *Table) {
    return Mmst->MmInstallConfigurationTable(Mmst, &Guid, Table, 0);
  }
  // The table as drivers read it: (GUID number, table number) per entry.
  void ExpectEntries(const std::vector<UINT32> &Numbers) {
    // Has to be an ASSERT: with a wrong count the loop could index past the end of the array.
    ASSERT_EQ(Mmst->NumberOfTableEntries, Numbers.size());
    for (UINTN Index = 0; Index < Numbers.size(); Index++) {
      EFI_GUID Expected = GuidNumber(Numbers[Index]);
      EXPECT_EQ(std::memcmp(&Mmst->MmConfigurationTable[Index].VendorGuid, &Expected, 16), 0)
          << "entry " << Index;
      EXPECT_EQ(Mmst->MmConfigurationTable[Index].VendorTable, TableNumber(Numbers[Index]))
          << "entry " << Index;
    }
  }

  MmCoreEnvironment Core;
  EFI_MM_SYSTEM_TABLE *Mmst = Core.Mmst();
};

TEST_F(ConfigurationTable, ReplacesDeletesAndReportsMissingGuids) {
  EXPECT_EQ(Mmst->MmInstallConfigurationTable(Mmst, nullptr, TableNumber(1), 0),
            EFI_INVALID_PARAMETER);

  ASSERT_EQ(Install(GuidNumber(1), TableNumber(7)), EFI_SUCCESS);
  // The second call for the same GUID replaces the pointer. A second entry would fail the count of
  // one checked next.
  ASSERT_EQ(Install(GuidNumber(1), TableNumber(1)), EFI_SUCCESS);
  ExpectEntries({1});

  EXPECT_EQ(Install(GuidNumber(2), nullptr), EFI_NOT_FOUND);
  ExpectEntries({1});

  EXPECT_EQ(Install(GuidNumber(1), nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mmst->NumberOfTableEntries, 0u);
  EXPECT_EQ(Install(GuidNumber(1), nullptr), EFI_NOT_FOUND);
}

TEST_F(ConfigurationTable, DeletingMovesLaterEntriesDown) {
  for (UINT32 Number : {1u, 2u, 3u, 4u}) {
    ASSERT_EQ(Install(GuidNumber(Number), TableNumber(Number)), EFI_SUCCESS);
  }
  ASSERT_EQ(Install(GuidNumber(2), nullptr), EFI_SUCCESS);
  ExpectEntries({1, 3, 4});
  // Entry 4 is the last one here, so this covers a delete with nothing behind it to move.
  ASSERT_EQ(Install(GuidNumber(4), nullptr), EFI_SUCCESS);
  ExpectEntries({1, 3});
  ASSERT_EQ(Install(GuidNumber(5), TableNumber(5)), EFI_SUCCESS);
  ExpectEntries({1, 3, 5});
}

TEST_F(ConfigurationTable, SeventeenthEntryGrowsTheArrayBySixteenEntries) {
  PoolRecorder Pool(Mmst);
  std::vector<UINT32> Numbers;
  for (UINT32 Number = 1; Number <= 16; Number++) {
    ASSERT_EQ(Install(GuidNumber(Number), TableNumber(Number)), EFI_SUCCESS);
    Numbers.push_back(Number);
  }
  // One allocation for all 16 entries: each takes 20 bytes, a 16-byte GUID and a 4-byte pointer,
  // and 16 * 20 = 320. The array grown below has room for 32 entries, 640 bytes.
  EXPECT_EQ(Pool.AllocatedSizes, std::vector<UINTN>{320});
  EFI_CONFIGURATION_TABLE *First = Mmst->MmConfigurationTable;

  // The seventeenth entry is the HOB list, found afterwards the way drivers look for it.
  VOID *HobList = TableNumber(17);
  EFI_GUID HobListGuid = EFI_HOB_LIST_GUID;
  ASSERT_EQ(Mmst->MmInstallConfigurationTable(Mmst, &HobListGuid, HobList, 0), EFI_SUCCESS);
  EXPECT_EQ(Pool.AllocatedSizes, (std::vector<UINTN>{320, 640}));
  EXPECT_EQ(Pool.Freed, std::vector<VOID *>{First});
  EXPECT_NE(Mmst->MmConfigurationTable, First);
  EXPECT_EQ(Mmst->NumberOfTableEntries, 17u);
  EXPECT_EQ(LookupHobList(Mmst), HobList);
  ASSERT_EQ(Install(GuidNumber(17), nullptr), EFI_NOT_FOUND);

  ASSERT_EQ(Mmst->MmInstallConfigurationTable(Mmst, &HobListGuid, nullptr, 0), EFI_SUCCESS);
  // The first 16 entries must have come through the copy into the larger array unchanged and in
  // order.
  ExpectEntries(Numbers);
}

TEST_F(ConfigurationTable, FailedGrowthKeepsTheTableAsItWas) {
  PoolRecorder Pool(Mmst);
  std::vector<UINT32> Numbers;
  for (UINT32 Number = 1; Number <= 16; Number++) {
    ASSERT_EQ(Install(GuidNumber(Number), TableNumber(Number)), EFI_SUCCESS);
    Numbers.push_back(Number);
  }
  EFI_CONFIGURATION_TABLE *First = Mmst->MmConfigurationTable;
  // The array is full with 16 entries, so the next new GUID needs a larger one and meets the
  // refusal. The old array must then stay in place and must not be freed.
  PoolRecorder::Refuse = true;
  EXPECT_EQ(Install(GuidNumber(17), TableNumber(17)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Mmst->MmConfigurationTable, First);
  EXPECT_TRUE(Pool.Freed.empty());
  ExpectEntries(Numbers);

  // Replacing needs no memory and still works; so does the append once memory is back.
  ASSERT_EQ(Install(GuidNumber(16), TableNumber(16)), EFI_SUCCESS);
  PoolRecorder::Refuse = false;
  ASSERT_EQ(Install(GuidNumber(17), TableNumber(17)), EFI_SUCCESS);
  Numbers.push_back(17);
  ExpectEntries(Numbers);
}

} // namespace
