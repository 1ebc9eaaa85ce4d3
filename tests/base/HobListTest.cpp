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
