// Images cut short at every length and with single header bytes corrupted:
// the loader refuses them with a status that matches its code, and (under
// AddressSanitizer) never reads outside the file or writes outside the image.
#include <gtest/gtest.h>

#include <map>

#include "tests/core/loader/LoaderTestSupport.h"
#include "tests/support/TestConduit.h"

namespace {

using namespace LoaderTest;
using ImageTools::BuildImage;
using ImageTools::ImageSpec;
using ImageTools::WrittenImage;

WrittenImage SmallImage(bool Te) {
  ImageSpec Spec;
  Spec.Name = "Pellin";
  Spec.Te = Te;
  Spec.CodeView = true;
  return BuildImage(Spec);
}

// Whether a status is one the loader gives with that code.
bool StatusFitsCode(EFI_STATUS Status, UINT32 Code) {
  static const std::multimap<UINT32, EFI_STATUS> Allowed = {
      {0, EFI_UNSUPPORTED},  {1, EFI_UNSUPPORTED},      {1, EFI_LOAD_ERROR},
      {3, EFI_UNSUPPORTED},  {4, EFI_LOAD_ERROR},       {5, EFI_INVALID_PARAMETER},
      {5, EFI_LOAD_ERROR},   {6, EFI_BUFFER_TOO_SMALL}, {7, EFI_INVALID_PARAMETER},
      {8, EFI_LOAD_ERROR},   {9, EFI_LOAD_ERROR},       {9, EFI_UNSUPPORTED},
      {11, EFI_UNSUPPORTED},
  };
  auto [First, Last] = Allowed.equal_range(Code);
  for (auto It = First; It != Last; ++It) {
    if (It->second == Status) {
      return true;
    }
  }
  return false;
}

class DamagedImages : public ::testing::TestWithParam<bool> {
protected:
  RecordingConduit Conduit;
};

TEST_P(DamagedImages, CutShortAtAnyLengthAreRefusedAsShortReads) {
  const Bytes Whole = SmallImage(GetParam()).Bytes;
  for (size_t Length = 0; Length < Whole.size(); Length++) {
    ImageFile File(Bytes(Whole.begin(), Whole.begin() + Length));
    LoadOutcome Loaded = LoadImage(File);
    ASSERT_EQ(Loaded.Status, EFI_UNSUPPORTED) << "length " << Length;
    ASSERT_EQ(Loaded.Record.ErrorCode, 1u) << "length " << Length;
  }
  ImageFile File(Whole);
  EXPECT_EQ(LoadImage(File).Status, EFI_SUCCESS);
}

TEST_P(DamagedImages, WithOneCorruptHeaderByteLoadOrFailCleanly) {
  const WrittenImage Written = SmallImage(GetParam());
  const auto &Layout = Written.Layout;
  // Every byte the loader interprets: the headers up to the end of the
  // section table, the debug entry and its record, the relocation blocks.
  std::vector<std::pair<size_t, size_t>> Ranges = {
      {0, SectionHeaderOffset(Layout, Layout.Sections.size())},
      {FileOffsetOf(Layout, Layout.DebugEntryRva), sizeof(IMAGE_DEBUG_DIRECTORY_ENTRY)},
      {FileOffsetOf(Layout, Layout.CodeViewRva), sizeof(CODEVIEW_RSDS_ENTRY)},
      {FileOffsetOf(Layout, Layout.RelocationRva), Layout.RelocationSize},
  };
  size_t Loads = 0, Refusals = 0;
  for (const auto &[Start, Length] : Ranges) {
    for (size_t Offset = Start; Offset < Start + Length; Offset++) {
      const uint8_t Original = Written.Bytes[Offset];
      for (uint8_t Value :
           {uint8_t(0x00), uint8_t(0xFF), uint8_t(Original ^ 0x01), uint8_t(Original ^ 0x80)}) {
        if (Value == Original) {
          continue;
        }
        Bytes Corrupt = Written.Bytes;
        Corrupt[Offset] = Value;
        ImageFile File(Corrupt);
        LoadOutcome Loaded = LoadImage(File);
        if (Loaded.Status == EFI_OUT_OF_RESOURCES) {
          continue; // claims more memory than the pages anyone would give it
        }
        if (Loaded.Status == EFI_SUCCESS) {
          ASSERT_EQ(Loaded.Record.ErrorCode, 0u);
          Loads++;
        } else {
          ASSERT_TRUE(StatusFitsCode(Loaded.Status, Loaded.Record.ErrorCode))
              << "offset 0x" << std::hex << Offset << " = 0x" << int(Value) << ": status 0x"
              << Loaded.Status << " with code " << std::dec << Loaded.Record.ErrorCode;
          Refusals++;
        }
      }
    }
  }
  EXPECT_GT(Loads, 0u);
  EXPECT_GT(Refusals, 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedImages, ::testing::Values(false, true),
                         [](const auto &Info) { return Info.param ? "Te" : "Pe32"; });

} // namespace
