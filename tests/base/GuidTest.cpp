/*
 * Checks that CompareGuid and CopyGuid work on GUIDs at odd addresses, using EFI_HOB_LIST_GUID as
 * the sample value.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "MmSystemTable.h"
#include "base/Guid.h"

namespace {

TEST(CompareGuid, ComparesUnalignedGuidsByBothHalves) {
  alignas(8) std::array<UINT8, 40> Bytes{};
  std::memcpy(Bytes.data() + 1, &EFI_HOB_LIST_GUID, 16);
  std::memcpy(Bytes.data() + 19, &EFI_HOB_LIST_GUID, 16);
  auto *First = reinterpret_cast<const EFI_GUID *>(Bytes.data() + 1);
  auto *Second = reinterpret_cast<const EFI_GUID *>(Bytes.data() + 19);
  EXPECT_TRUE(CompareGuid(First, Second));
  EXPECT_TRUE(CompareGuid(First, &EFI_HOB_LIST_GUID));

  // A difference in either half, down to one bit, makes them unequal.
  for (UINTN Byte : {0u, 7u, 8u, 15u}) {
    // Bytes 0, 7, 8 and 15 are the edges of the two 8-byte halves; the second flip restores the
    // byte for the next round.
    Bytes[19 + Byte] ^= 0x01;
    EXPECT_FALSE(CompareGuid(First, Second)) << Byte;
    Bytes[19 + Byte] ^= 0x01;
  }
}

TEST(CopyGuid, CopiesToUnalignedDestination) {
  std::array<UINT8, 20> Bytes{};
  auto *Destination = reinterpret_cast<EFI_GUID *>(Bytes.data() + 3);
  CopyGuid(Destination, &EFI_HOB_LIST_GUID);
  EXPECT_EQ(std::memcmp(Bytes.data() + 3, &EFI_HOB_LIST_GUID, 16), 0);
  // The copy fills indices 3 to 18, so the bytes on either side must stay zero.
  EXPECT_EQ(Bytes[2], 0);
  EXPECT_EQ(Bytes[19], 0);
}

} // namespace
