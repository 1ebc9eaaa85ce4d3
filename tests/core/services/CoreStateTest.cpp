// The core state record, created by start-up in a page of its own.
#include "core/services/CoreState.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/MmCoreEnvironment.h"

namespace {

using namespace Halvard;

// The core state record takes its MMRAM ranges from the ranges HOB's data, but
// only as many descriptors as that data really holds.
TEST(CoreState, IsCreatedClearedWithACopyOfTheRangesThatFit) {
  // Mirrors the layout of the ranges HOB's data with room for two descriptors: 8 bytes of count
  // and padding plus 2 * 32 bytes make the 72 bytes passed as the data size.
  struct Block {
    UINT32 NumberOfMmReservedRegions;
    UINT32 Unused;
    EFI_MMRAM_DESCRIPTOR Descriptor[2];
  };
  struct Case {
    const char *Name;
    UINT32 Count;
    EFI_STATUS Status;
    UINT64 RangeCount;
  };
  // Three descriptors would need 8 + 3 * 32 = 104 bytes, more than the 72 given. The last count
  // times 32 is 0x100000020, which cut to 32 bits is 0x20, so a check done in 32 bits would take
  // it for a single descriptor.
  const Case Cases[] = {
      {"two descriptors", 2, EFI_SUCCESS, 2},
      {"none", 0, EFI_SUCCESS, 0},
      {"one more than the data holds", 3, EFI_INVALID_PARAMETER, 0},
      {"a count whose bytes wrap", 0x08000001u, EFI_INVALID_PARAMETER, 0},
  };
  for (const Case &Entry : Cases) {
    SCOPED_TRACE(Entry.Name);
    MmCoreEnvironment Core;
    InitializeCoreState();
    Block Ranges = {Entry.Count, 0, {{0x1000, 0x1000, 0x2000, 0x18}, {0x8000, 0x8000, 0x4000, 8}}};
    EXPECT_EQ(CreateCoreState(reinterpret_cast<EFI_MMRAM_HOB_DESCRIPTOR_BLOCK *>(&Ranges),
                              sizeof(Ranges)),
              Entry.Status);
    // The record must exist even when the count is refused; a bad ranges HOB leaves it with no
    // ranges, not without a state.
    ASSERT_NE(gMmCoreState, nullptr);
    EXPECT_EQ(AddressOf(gMmCoreState) % EFI_PAGE_SIZE, 0u);
    EXPECT_EQ(gMmCoreState->Signature, 0x63696D6Du);
    EXPECT_EQ(gMmCoreState->EntryRegistered, 0);
    EXPECT_EQ(gMmCoreState->InRequest, 0);
    EXPECT_EQ(gMmCoreState->CommunicationBuffer, 0u);
    EXPECT_EQ(gMmCoreState->CommunicationStatus, EFI_SUCCESS);
    EXPECT_EQ(gMmCoreState->FirmwareVolumeBase, 0u);
    EXPECT_EQ(gMmCoreState->RangeCount, Entry.RangeCount);
    if (Entry.RangeCount != 0) {
      auto *Copy = PointerAt<EFI_MMRAM_DESCRIPTOR>(gMmCoreState->Ranges);
      EXPECT_NE(Copy, Ranges.Descriptor);
      EXPECT_EQ(std::memcmp(Copy, Ranges.Descriptor, sizeof(Ranges.Descriptor)), 0);
    } else {
      EXPECT_EQ(gMmCoreState->Ranges, 0u);
    }
    InitializeCoreState();
  }
}

} // namespace
