/*
 * Checks how HOBs are appended to a list and found again, on a heap whose exact bytes the tests
 * control. The fixture lays down a handoff HOB and an end marker and points the global gHobList at
 * them; creation then reads and advances the free-memory fields of that handoff HOB. Offsets from
 * the heap's base show where a HOB landed, and whole-heap snapshots show that a refused request
 * wrote nothing. Since the list is global, the fixture must set it before a test and clear it
 * afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/HobList.h"
#include "core/services/HobPrimitives.h"
#include "tests/support/TestMemory.h"

namespace {

using namespace Halvard;

// The three names differ in their last byte alone, so a search that compares less than the full 16
// bytes would return the wrong HOB.
constexpr EFI_GUID NameA = {0x5E1F0A11, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID NameB = {0x5E1F0A11, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 9}};
constexpr EFI_GUID NameC = {0x5E1F0A11, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 10}};

// A heap holding a fresh list as partition start-up leaves it: the handoff HOB
// at its base, the end-of-list HOB right after, the rest free. The bytes start
// out as 0xA5 so that fields never written show up.
class HobPrimitives : public ::testing::Test {
protected:
  // Larger than the longest possible HOB, 0xFFF8 bytes, so that one fits and longer requests are
  // refused for their length and not for lack of room.
  static constexpr UINTN HeapBytes = 0x12000;

  HobPrimitives() : Heap(HeapBytes) { BuildFreshList(); }
  // gHobList points into Heap, which is released with the fixture, so it must not outlive it.
  ~HobPrimitives() override { gHobList = nullptr; }

  // Can be called again within a test to get back to the starting state. The handoff HOB takes
  // 0x38 bytes and the end marker 8, so free memory runs from offset 0x40 to the heap's end.
  void BuildFreshList() {
    std::memset(Heap.Bytes(), 0xA5, HeapBytes);
    EFI_HOB_HANDOFF_INFO_TABLE *Table = Handoff();
    Table->Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
    Table->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
    Table->BootMode = 0;
    Table->EfiFreeMemoryTop = Heap.Address() + HeapBytes;
    Table->EfiEndOfHobList = Heap.Address() + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
    Table->EfiFreeMemoryBottom = Table->EfiEndOfHobList + 8;
    EFI_HOB_GENERIC_HEADER End = {EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
    std::memcpy(Heap.Bytes() + sizeof(EFI_HOB_HANDOFF_INFO_TABLE), &End, sizeof(End));
    gHobList = Heap.Bytes();
  }

  EFI_HOB_HANDOFF_INFO_TABLE *Handoff() const {
    return reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(Heap.Bytes());
  }
  UINT64 Offset(UINT64 Address) const { return Address - Heap.Address(); }
  UINT64 Offset(const VOID *Pointer) const { return Offset(reinterpret_cast<uintptr_t>(Pointer)); }
  static EFI_HOB_GENERIC_HEADER HeaderAt(const VOID *Pointer) {
    EFI_HOB_GENERIC_HEADER Header;
    std::memcpy(&Header, Pointer, sizeof(Header));
    return Header;
  }

  TestMemory Heap;
};

TEST_F(HobPrimitives, CreateHobRoundsAppendsAndEndsTheList) {
  VOID *Hob = CreateHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, 20);
  ASSERT_NE(Hob, nullptr);
  // The new HOB takes the place of the old end marker at 0x38, which is written again behind it. A
  // length of 20 rounds up to 24, so the marker moves to 0x50 and free memory starts at 0x58.
  EXPECT_EQ(Offset(Hob), 0x38u);
  EFI_HOB_GENERIC_HEADER Header = HeaderAt(Hob);
  EXPECT_EQ(Header.HobType, EFI_HOB_TYPE_MEMORY_ALLOCATION);
  EXPECT_EQ(Header.HobLength, 24);
  EXPECT_EQ(Header.Reserved, 0u);
  EXPECT_EQ(Heap.Bytes()[0x38 + 8], 0xA5) << "the body is not cleared";

  EXPECT_EQ(Offset(Handoff()->EfiEndOfHobList), 0x38u + 24);
  EXPECT_EQ(Offset(Handoff()->EfiFreeMemoryBottom), 0x38u + 24 + 8);
  EFI_HOB_GENERIC_HEADER End = HeaderAt(Heap.Bytes() + 0x38 + 24);
  EXPECT_EQ(End.HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(End.HobLength, 8);
  EXPECT_EQ(End.Reserved, 0u);
}

TEST_F(HobPrimitives, CreateHobFitsOnlyIntoFreeMemoryAndAFailureChangesNothing) {
  struct Case {
    INT64 Free; // EfiFreeMemoryTop - EfiFreeMemoryBottom
    UINT16 Length;
    bool Fits;
  };
  // The room needed is the length rounded up to 8, because the end marker's own 8 bytes are
  // already counted below the free bottom. So 20 needs 24 and fails with 23, and 1 needs 8. 0xFFF9
  // would round to 0x10000, which a 16-bit HobLength cannot hold.
  const Case Cases[] = {
      {24, 20, true},
      {23, 20, false},
      {16, 20, false},
      {8, 1, true},
      {7, 1, false},
      {0, 8, false},
      {0xFFF8, 0xFFF8, true},
      {-8, 8, false},           // a top below the bottom leaves no free memory
      {0x20000, 0xFFF9, false}, // rounds past the largest HobLength
      {0x20000, 0, false},      // a HOB must at least hold its header
  };
  for (const Case &Entry : Cases) {
    BuildFreshList();
    Handoff()->EfiFreeMemoryTop = Handoff()->EfiFreeMemoryBottom + Entry.Free;
    // The snapshot includes the handoff HOB, so a failure that moved only the free bottom or the
    // end address would show too.
    std::vector<UINT8> Before(Heap.Bytes(), Heap.Bytes() + HeapBytes);
    VOID *Hob = CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, Entry.Length);
    if (Entry.Fits) {
      EXPECT_NE(Hob, nullptr) << "free " << Entry.Free << ", length " << Entry.Length;
      // Holds because the fitting cases offer exactly the rounded length, leaving no byte free.
      EXPECT_EQ(Handoff()->EfiFreeMemoryBottom, Handoff()->EfiFreeMemoryTop);
    } else {
      EXPECT_EQ(Hob, nullptr) << "free " << Entry.Free << ", length " << Entry.Length;
      EXPECT_EQ(std::memcmp(Before.data(), Heap.Bytes(), HeapBytes), 0)
          << "free " << Entry.Free << ", length " << Entry.Length;
    }
  }
}

TEST_F(HobPrimitives, CreateHobWithoutAListFails) {
  gHobList = nullptr;
  EXPECT_EQ(CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 8), nullptr);
}

// A list built the way start-up builds it, then walked the way drivers walk it.
TEST_F(HobPrimitives, GuidHobsAreBuiltAndFoundByName) {
  UINT32 First = 0xA1, Second = 0xA2;
  VOID *DataA = CreateGuidHob(&NameA, sizeof(First));
  ASSERT_NE(DataA, nullptr);
  std::memcpy(DataA, &First, sizeof(First));
  VOID *DataB = CreateGuidHob(&NameB, 10);
  ASSERT_NE(DataB, nullptr);
  auto *Fv = static_cast<EFI_HOB_FIRMWARE_VOLUME *>(
      CreateHob(EFI_HOB_TYPE_FV, sizeof(EFI_HOB_FIRMWARE_VOLUME)));
  ASSERT_NE(Fv, nullptr);
  VOID *DataA2 = CreateGuidHob(&NameA, sizeof(Second));
  ASSERT_NE(DataA2, nullptr);
  std::memcpy(DataA2, &Second, sizeof(Second));

  // Data begins 24 bytes into each HOB; lengths are the data plus 24, rounded to 8.
  EXPECT_EQ(Offset(DataA), 0x38u + 24);
  EXPECT_EQ(Offset(DataB), 0x38u + 32 + 24);

  struct Step {
    UINT16 Type;
    UINT16 Length;
  };
  const Step Expected[] = {{EFI_HOB_TYPE_HANDOFF, 0x38},      {EFI_HOB_TYPE_GUID_EXTENSION, 32},
                           {EFI_HOB_TYPE_GUID_EXTENSION, 40}, {EFI_HOB_TYPE_FV, 0x18},
                           {EFI_HOB_TYPE_GUID_EXTENSION, 32}, {EFI_HOB_TYPE_END_OF_HOB_LIST, 8}};
  const UINT8 *Walk = static_cast<const UINT8 *>(gHobList);
  for (const Step &Hob : Expected) {
    EFI_HOB_GENERIC_HEADER Header = HeaderAt(Walk);
    EXPECT_EQ(Header.HobType, Hob.Type) << "at offset " << Offset(Walk);
    // An assertion, not an expectation, because the walk steps by this length and a wrong one
    // would land it inside a HOB.
    ASSERT_EQ(Header.HobLength, Hob.Length) << "at offset " << Offset(Walk);
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      EXPECT_EQ(Offset(Walk), Offset(Handoff()->EfiEndOfHobList));
    }
    Walk += Header.HobLength;
  }

  EFI_HOB_GUID_TYPE *FoundA = FindGuidHob(&NameA, gHobList);
  ASSERT_NE(FoundA, nullptr);
  EXPECT_EQ(reinterpret_cast<UINT8 *>(FoundA) + 24, DataA);
  EXPECT_EQ(std::memcmp(&FoundA->Name, &NameA, sizeof(EFI_GUID)), 0);
  // Repeated names are found by searching on from the end of the previous match; from behind the
  // second match only the end marker is left, so that search gives null.
  EFI_HOB_GUID_TYPE *FoundA2 =
      FindGuidHob(&NameA, reinterpret_cast<UINT8 *>(FoundA) + FoundA->Header.HobLength);
  ASSERT_NE(FoundA2, nullptr);
  EXPECT_EQ(reinterpret_cast<UINT8 *>(FoundA2) + 24, DataA2);
  EXPECT_EQ(FindGuidHob(&NameA, reinterpret_cast<UINT8 *>(FoundA2) + FoundA2->Header.HobLength),
            nullptr);
  EXPECT_EQ(FindGuidHob(&NameC, gHobList), nullptr);

  VOID *Data = nullptr;
  ASSERT_EQ(GetGuidHobData(gHobList, &NameB, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, DataB);
}

TEST_F(HobPrimitives, GuidHobTooLongForAHobLengthIsRefused) {
  std::vector<UINT8> Before(Heap.Bytes(), Heap.Bytes() + HeapBytes);
  // 0xFFE0 bytes of data is the limit, as 24 more give 0xFFF8. One byte more rounds to 0x10000,
  // and 0x10000 bytes plus 24 cut to 16 bits would pass for a 24-byte HOB. Both would fit the
  // heap, so the length check must refuse them.
  EXPECT_EQ(CreateGuidHob(&NameA, 0xFFF8 - 24 + 1), nullptr);
  EXPECT_EQ(CreateGuidHob(&NameA, 0x10000), nullptr);
  EXPECT_EQ(std::memcmp(Before.data(), Heap.Bytes(), HeapBytes), 0);

  VOID *Data = CreateGuidHob(&NameA, 0xFFF8 - 24);
  ASSERT_NE(Data, nullptr);
  EXPECT_EQ(HeaderAt(static_cast<UINT8 *>(Data) - 24).HobLength, 0xFFF8);
}

TEST_F(HobPrimitives, FailedGuidHobChangesNothing) {
  // Leaves 31 bytes free where 8 bytes of data need 32, so the request misses by one byte.
  Handoff()->EfiFreeMemoryTop = Handoff()->EfiFreeMemoryBottom + 24 + 7;
  std::vector<UINT8> Before(Heap.Bytes(), Heap.Bytes() + HeapBytes);
  EXPECT_EQ(CreateGuidHob(&NameA, 8), nullptr);
  EXPECT_EQ(std::memcmp(Before.data(), Heap.Bytes(), HeapBytes), 0);
}

} // namespace
