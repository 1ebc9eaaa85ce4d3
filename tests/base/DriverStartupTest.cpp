// The prologue every driver image runs, on its own: any image's globals.
#include <gtest/gtest.h>

#include <cstring>

#include "Hob.h"
#include "base/DriverStartup.h"

namespace {

constexpr EFI_GUID Name = {0x7E57DA7A, 0x0001, 0x0002, {3, 4, 5, 6, 7, 8, 9, 10}};

// An image's own globals, as a driver keeps them in its namespace.
EFI_MM_SYSTEM_TABLE *ImageMmst;
VOID *ImageHobList;

// Returned by value, so the caller's local is the table whose address the prologue stores. Entries
// is kept as a pointer and must outlive that table.
EFI_MM_SYSTEM_TABLE TableWith(UINT32 Revision, EFI_CONFIGURATION_TABLE *Entries, UINTN Count) {
  EFI_MM_SYSTEM_TABLE Table = {};
  Table.Hdr.Signature = MM_MMST_SIGNATURE;
  Table.Hdr.Revision = Revision;
  Table.MmConfigurationTable = Entries;
  Table.NumberOfTableEntries = Count;
  return Table;
}

TEST(DriverPrologue, ARevisionBelowTheRequiredOneStoresNothing) {
  // A non-null address that is only compared, never dereferenced; it shows whether a refused call
  // wrote to either global.
  auto *Marker = reinterpret_cast<EFI_MM_SYSTEM_TABLE *>(0x4321);
  ImageMmst = Marker;
  ImageHobList = Marker;
  EFI_MM_SYSTEM_TABLE Old = TableWith(0x00010031, nullptr, 0);
  EXPECT_EQ(DriverPrologue(&Old, ImageMmst, ImageHobList), EFI_INCOMPATIBLE_VERSION);
  // The form without a HOB list, as RpmbFvbEntryPoint calls it, must refuse the same table.
  EXPECT_EQ(DriverPrologue(&Old, ImageMmst), EFI_INCOMPATIBLE_VERSION);
  EXPECT_EQ(ImageMmst, Marker);
  EXPECT_EQ(ImageHobList, Marker);

  // Exactly the required revision is accepted. The table has no entries, so the list global must
  // change from the marker to null.
  EFI_MM_SYSTEM_TABLE Oldest = TableWith(MM_REQUIRED_REVISION, nullptr, 0);
  EXPECT_EQ(DriverPrologue(&Oldest, ImageMmst, ImageHobList), EFI_SUCCESS);
  EXPECT_EQ(ImageMmst, &Oldest);
  EXPECT_EQ(ImageHobList, nullptr);
}

TEST(DriverPrologue, FindsTheHobListAndReadsGuidHobsWithinTheirLength) {
  // A GUID HOB of 40 bytes (16 of data), then the end of the list.
  alignas(8) UINT8 List[48] = {};
  // The 40 bytes are an 8-byte header, a 16-byte name and 16 bytes of data, so the data starts at
  // offset 24 and the end HOB at 40.
  EFI_HOB_GENERIC_HEADER Header = {EFI_HOB_TYPE_GUID_EXTENSION, 40, 0};
  std::memcpy(List, &Header, sizeof(Header));
  std::memcpy(List + 8, &Name, sizeof(Name));
  std::memset(List + 24, 0xAB, 16);
  Header = {EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
  std::memcpy(List + 40, &Header, sizeof(Header));

  constexpr EFI_GUID Other = {0x1, 0, 0, {}};
  // The list sits second, behind an entry with another GUID, so the lookup has to match names and
  // not take the first entry.
  EFI_CONFIGURATION_TABLE Entries[2] = {{Other, nullptr}, {EFI_HOB_LIST_GUID, List}};
  EFI_MM_SYSTEM_TABLE Table = TableWith(MM_SYSTEM_TABLE_REVISION, Entries, 2);
  ASSERT_EQ(DriverPrologue(&Table, ImageMmst, ImageHobList), EFI_SUCCESS);
  EXPECT_EQ(ImageMmst, &Table);
  EXPECT_EQ(ImageHobList, List);

  ByteView Data;
  ASSERT_EQ(GetGuidHobBytes(ImageHobList, &Name, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data.Bytes(), List + 24);
  EXPECT_EQ(Data.Length(), 16u);
  UINT64 Word = 0;
  // Bytes 8 to 15 are the last that fit in the 16 of data; a read at 12 would run on into the end
  // HOB.
  EXPECT_EQ(Data.Read64(8, &Word), EFI_SUCCESS);
  EXPECT_EQ(Data.Read64(12, &Word), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetGuidHobBytes(ImageHobList, &Other, &Data), EFI_NOT_FOUND);
}

TEST(DriverPrologue, WithoutTheHobListTableTheImageHasNoList) {
  constexpr EFI_GUID Other = {0x1, 0, 0, {}};
  EFI_CONFIGURATION_TABLE Entries[1] = {{Other, &Entries}};
  EFI_MM_SYSTEM_TABLE Table = TableWith(MM_SYSTEM_TABLE_REVISION, Entries, 1);
  // Starts non-null, so the null checked below must have been written by the prologue.
  ImageHobList = &Table;
  ASSERT_EQ(DriverPrologue(&Table, ImageMmst, ImageHobList), EFI_SUCCESS);
  EXPECT_EQ(ImageHobList, nullptr);
  ByteView Data;
  // A missing list is reported differently from a list without the name, which gives EFI_NOT_FOUND
  // above.
  EXPECT_EQ(GetGuidHobBytes(ImageHobList, &Name, &Data), EFI_INVALID_PARAMETER);
}

} // namespace
