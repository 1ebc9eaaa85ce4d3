#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/HobList.h"

namespace {

constexpr EFI_GUID NameA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID NameB = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

// A list of: a FV HOB, GUID HOB A (4 bytes), GUID HOB B (8 bytes), GUID HOB A again, end.
std::vector<UINT64> BuildList() {
  std::vector<UINT64> Words(32, 0);
  auto *Bytes = reinterpret_cast<UINT8 *>(Words.data());
  UINTN Offset = 0;
  auto Put = [&](UINT16 Type, UINT16 Length, const EFI_GUID *Name, UINT32 Value) {
    EFI_HOB_GENERIC_HEADER Header = {Type, Length, 0};
    std::memcpy(Bytes + Offset, &Header, sizeof(Header));
    if (Name != nullptr) {
      std::memcpy(Bytes + Offset + 8, Name, sizeof(*Name));
      std::memcpy(Bytes + Offset + 24, &Value, sizeof(Value));
    }
    Offset += Length;
  };
  Put(EFI_HOB_TYPE_FV, sizeof(EFI_HOB_FIRMWARE_VOLUME), nullptr, 0);
  Put(EFI_HOB_TYPE_GUID_EXTENSION, 32, &NameA, 0xA1);
  Put(EFI_HOB_TYPE_GUID_EXTENSION, 32, &NameB, 0xB1);
  Put(EFI_HOB_TYPE_GUID_EXTENSION, 32, &NameA, 0xA2);
  Put(EFI_HOB_TYPE_END_OF_HOB_LIST, 8, nullptr, 0);
  return Words;
}

UINT32 DataWord(VOID *Data) {
  UINT32 Value;
  std::memcpy(&Value, Data, sizeof(Value));
  return Value;
}

TEST(HobList, FindsTheFirstGuidHobOfAName) {
  auto List = BuildList();
  VOID *Data = nullptr;
  ASSERT_EQ(GetGuidHobData(List.data(), &NameA, &Data), EFI_SUCCESS);
  EXPECT_EQ(DataWord(Data), 0xA1u);
  EXPECT_EQ(Data, reinterpret_cast<UINT8 *>(List.data()) + 24 + 24);
  ASSERT_EQ(GetGuidHobData(List.data(), &NameB, &Data), EFI_SUCCESS);
  EXPECT_EQ(DataWord(Data), 0xB1u);

  // Walking on from the first A finds the second A.
  EFI_HOB_GUID_TYPE *First = FindGuidHob(&NameA, List.data());
  ASSERT_NE(First, nullptr);
  ByteView FirstData;
  ASSERT_EQ(FindGuidHobData(HobListFrom(List.data()), &NameA, &FirstData), EFI_SUCCESS);
  EXPECT_EQ(FirstData.Bytes(), reinterpret_cast<UINT8 *>(First) + 24);
  EXPECT_EQ(FirstData.Length(), 8u);
  EFI_HOB_GUID_TYPE *Second =
      FindGuidHob(&NameA, reinterpret_cast<UINT8 *>(First) + First->Header.HobLength);
  ASSERT_NE(Second, nullptr);
  EXPECT_EQ(DataWord(reinterpret_cast<UINT8 *>(Second) + 24), 0xA2u);
}

TEST(HobList, MissingNameOrListIsReported) {
  auto List = BuildList();
  constexpr EFI_GUID Other = {0x99, 0, 0, {}};
  VOID *Data = nullptr;
  EXPECT_EQ(GetGuidHobData(List.data(), &Other, &Data), EFI_NOT_FOUND);
  EXPECT_EQ(GetGuidHobData(nullptr, &NameA, &Data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FindGuidHob(&Other, List.data()), nullptr);
}

TEST(HobList, AHobTooShortToStepOverEndsTheWalk) {
  auto List = BuildList();
  auto *Bytes = reinterpret_cast<UINT8 *>(List.data());
  EFI_HOB_GENERIC_HEADER Broken = {EFI_HOB_TYPE_GUID_EXTENSION, 0, 0};
  std::memcpy(Bytes + 24, &Broken, sizeof(Broken));
  EXPECT_EQ(FindGuidHob(&NameB, List.data()), nullptr);
}

// A GUID HOB of 8 or 16 bytes is too short for its name and is stepped over.
// The list is laid out so that a walk taking one anyway would read, as its
// name, bytes that match: the GUID HOB after it is the one that is found.
class ShortGuidHobTest : public ::testing::TestWithParam<UINT16> {};

TEST_P(ShortGuidHobTest, IsSteppedOverAndNeverReadAsARecord) {
  const UINT16 ShortLength = GetParam();
  alignas(8) UINT8 List[16 + 32 + 8] = {};
  const EFI_HOB_GENERIC_HEADER Short = {EFI_HOB_TYPE_GUID_EXTENSION, ShortLength, 0};
  const EFI_HOB_GENERIC_HEADER Real = {EFI_HOB_TYPE_GUID_EXTENSION, 32, 0};
  const EFI_HOB_GENERIC_HEADER End = {EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
  // The name is the real HOB's header twice, and the short HOB's body (if it
  // has one) is that header too: bytes 8..23 then read as the name either way.
  UINT8 NameBytes[16];
  std::memcpy(NameBytes, &Real, 8);
  std::memcpy(NameBytes + 8, &Real, 8);
  EFI_GUID Name;
  std::memcpy(&Name, NameBytes, sizeof(Name));
  std::memcpy(List, &Short, sizeof(Short));
  if (ShortLength == 16) {
    std::memcpy(List + 8, &Real, sizeof(Real));
  }
  std::memcpy(List + ShortLength, &Real, sizeof(Real));
  std::memcpy(List + ShortLength + 8, &Name, sizeof(Name));
  std::memcpy(List + ShortLength + 32, &End, sizeof(End));

  ByteView Data;
  ASSERT_EQ(FindGuidHobData(ByteView(List, sizeof(List)), &Name, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data.Bytes(), List + ShortLength + 24);
  EXPECT_EQ(Data.Length(), 8u);
  EXPECT_EQ(reinterpret_cast<UINT8 *>(FindGuidHob(&Name, List)), List + ShortLength);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ShortGuidHobTest, ::testing::Values(8, 16));

// A walk never leaves the bytes it was given, whatever the lengths claim.
TEST(HobList, AWalkStopsAtTheEndOfItsList) {
  auto List = BuildList();
  const ByteView Bytes(List.data(), List.size() * sizeof(UINT64));
  UINTN Offset = 0;
  // The end-of-list HOB is found where it is, and a list cut before it has no end.
  ASSERT_EQ(FindHob(Bytes, 0, EFI_HOB_TYPE_END_OF_HOB_LIST, 0, &Offset), EFI_SUCCESS);
  EXPECT_EQ(Offset, 24u + 3 * 32);
  EXPECT_EQ(FindHob(ByteView(List.data(), Offset), 0, EFI_HOB_TYPE_END_OF_HOB_LIST, 0, &Offset),
            EFI_VOLUME_CORRUPTED);
  // A HOB whose length reaches past the list is not taken, nor stepped over.
  ByteView Data;
  EXPECT_EQ(FindGuidHobData(ByteView(List.data(), 24 + 32 + 16), &NameB, &Data),
            EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(FindHob(Bytes, 0, EFI_HOB_TYPE_FV, sizeof(EFI_HOB_FIRMWARE_VOLUME), &Offset),
            EFI_SUCCESS);
  EXPECT_EQ(Offset, 0u);
}

TEST(HobList, LooksUpTheListThroughTheConfigurationTable) {
  EFI_CONFIGURATION_TABLE Entries[3] = {
      {NameA, reinterpret_cast<VOID *>(0x1000)},
      {EFI_HOB_LIST_GUID, reinterpret_cast<VOID *>(0x2000)},
      {EFI_HOB_LIST_GUID, reinterpret_cast<VOID *>(0x3000)},
  };
  EFI_MM_SYSTEM_TABLE Table{};
  Table.MmConfigurationTable = Entries;
  Table.NumberOfTableEntries = 3;
  EXPECT_EQ(LookupHobList(&Table), reinterpret_cast<VOID *>(0x2000));
  Table.NumberOfTableEntries = 1;
  EXPECT_EQ(LookupHobList(&Table), nullptr);
}

} // namespace
