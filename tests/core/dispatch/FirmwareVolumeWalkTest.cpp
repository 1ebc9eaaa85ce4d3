// The volume walk: file states under both erase polarities, corrupt headers,
// and the bounds every walk keeps whatever the volume's own fields say.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "VolumeWriter.h"
#include "base/AsanPoison.h"
#include "core/dispatch/FirmwareVolumeWalk.h"
#include "tests/core/dispatch/DispatchFixture.h"

using namespace DispatchTest;

namespace {

// Files are named by a letter; the walk's result is the letters in order.
EFI_GUID Named(char Letter) {
  return TestGuid(static_cast<uint32_t>(Letter));
}

VolumeTools::FileSpec RawFile(char Letter, std::vector<uint8_t> Body = {1, 2, 3, 4, 5, 6, 7, 8},
                              EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_RAW) {
  VolumeTools::FileSpec File;
  File.Name = Named(Letter);
  File.Type = Type;
  File.Body = std::move(Body);
  return File;
}

// Any status but EFI_SUCCESS ends the walk, so a normal end and a corrupt header look alike here;
// only the missing letters tell them apart. With 16 steps allowed, a volume may hold at most 15
// files of the type, as a sixteenth hit uses up the loop and is reported as a failure.
std::string Walk(const EFI_FIRMWARE_VOLUME_HEADER *Volume,
                 EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_ALL) {
  std::string Found;
  EFI_FFS_FILE_HEADER *File = nullptr;
  // Bounded, so a walk that would not advance fails instead of hanging.
  for (int Step = 0; Step < 16; Step++) {
    if (Halvard::FindNextFileOfType(Type, Volume, &File) != EFI_SUCCESS) {
      return Found;
    }
    for (char Letter = 'A'; Letter <= 'Z'; Letter++) {
      const EFI_GUID Name = Named(Letter);
      if (std::memcmp(&File->Name, &Name, sizeof(EFI_GUID)) == 0) {
        Found += Letter;
      }
    }
  }
  ADD_FAILURE() << "the walk did not end";
  return Found;
}

// The old checksum byte is cleared first so that it does not enter the new sum. The byte behind
// it, the checksum of the file's data, is left alone.
void FixHeaderChecksum(EFI_FFS_FILE_HEADER *File) {
  auto *Bytes = reinterpret_cast<uint8_t *>(File);
  Bytes[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck)] = 0;
  Bytes[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck)] =
      VolumeTools::HeaderChecksum({Bytes, sizeof(EFI_FFS_FILE_HEADER)});
}

// The size is a 24-bit little-endian number: 0x10000 is stored as 00, 00, 01, and higher bits are
// dropped. The checksum is renewed so that the walk judges the size itself instead of stopping at
// a checksum mismatch.
void SetFileSize(EFI_FFS_FILE_HEADER *File, uint32_t Size) {
  File->Size[0] = static_cast<uint8_t>(Size);
  File->Size[1] = static_cast<uint8_t>(Size >> 8);
  File->Size[2] = static_cast<uint8_t>(Size >> 16);
  FixHeaderChecksum(File);
}

// With ErasePolarity true the stored bits are inverted: 0xD8 stands for 0x27. The highest set bit
// of that value then decides, here 0x20, header invalid, whatever the lower bits say.
struct StateCase {
  bool ErasePolarity;
  uint8_t StoredState; // A's State byte as it lies in the volume
  const char *Found;
};

class FileStateTest : public ::testing::TestWithParam<StateCase> {};

// A's body holds a whole file C: when A's header is invalid, the walk steps
// over the header only and lands on C.
TEST_P(FileStateTest, TheStateByteDecidesWhatTheWalkFindsAndWhereItGoesOn) {
  const StateCase &Case = GetParam();
  // C is encoded with the volume's own polarity; otherwise its state byte would be misread once
  // the walk lands on it.
  std::vector<uint8_t> Inner = VolumeTools::EncodeFile(RawFile('C'), Case.ErasePolarity).Bytes;
  // C takes 24 + 8 = 32 bytes, so A is 24 + 32 = 56 bytes long. Stepping over A's header alone
  // reaches C at offset 24, and C ends where B begins, which gives "CB"; stepping over all of A
  // gives "B".
  std::vector<VolumeTools::FileSpec> Files = {RawFile('A', Inner), RawFile('B')};
  PlacedVolume Volume(BuildVolume(Files, Case.ErasePolarity));
  // The header checksum is not renewed, because it does not cover State: a changed state must not
  // make the header look corrupt.
  Volume.File(0)->State = Case.StoredState;
  EXPECT_EQ(Walk(Volume.Header()), Case.Found);
}

INSTANTIATE_TEST_SUITE_P(
    States, FileStateTest,
    ::testing::Values(StateCase{true, 0xF8, "AB"},  // data valid
                      StateCase{true, 0xE8, "B"},   // deleted: the whole file is stepped over
                      StateCase{true, 0xF0, "AB"},  // marked for update
                      StateCase{true, 0xD8, "CB"},  // header invalid: only the header is
                      StateCase{true, 0xFC, ""},    // header valid only: the volume ends
                      StateCase{true, 0xFE, ""},    // under construction
                      StateCase{true, 0xFF, ""},    // erased
                      StateCase{true, 0x78, ""},    // highest bit 0x80
                      StateCase{false, 0x07, "AB"}, // the same states, not inverted
                      StateCase{false, 0x17, "B"}, StateCase{false, 0x27, "CB"}));

// B differs in type from its neighbours, so a walk for RAW files would normally pass over it and
// reach C. Expecting only A there shows that a header is verified before its type is used to skip
// it.
TEST(FirmwareVolumeWalkTest, ABadHeaderChecksumEndsTheWalkOfEveryType) {
  PlacedVolume Volume(BuildVolume(
      {RawFile('A'), RawFile('B', {8, 0, 0, EFI_SECTION_RAW, 9, 9, 9, 9}, EFI_FV_FILETYPE_FREEFORM),
       RawFile('C')}));
  ASSERT_EQ(Walk(Volume.Header()), "ABC");
  reinterpret_cast<uint8_t *>(Volume.File(1))[offsetof(EFI_FFS_FILE_HEADER, Type)] ^= 0x40;
  EXPECT_EQ(Walk(Volume.Header()), "A");
  EXPECT_EQ(Walk(Volume.Header(), EFI_FV_FILETYPE_RAW), "A");
}

TEST(FirmwareVolumeWalkTest, TheFirstFileFollowsTheExtensionHeader) {
  VolumeTools::VolumeSpec Spec;
  Spec.Files = {RawFile('A'), RawFile('B')};
  Spec.FvName = TestGuid(0x99);
  PlacedVolume Volume(VolumeTools::WriteVolume(Spec));
  // Setting FvName is meant to add an extension header. Without one the files would follow the
  // volume header directly, and the test would prove nothing.
  EXPECT_NE(Volume.Header()->ExtHeaderOffset, 0);
  EXPECT_EQ(Walk(Volume.Header()), "AB");
  EXPECT_EQ(Walk(Volume.Header(), EFI_FV_FILETYPE_FREEFORM), "");
}

struct DamageCase {
  const char *Name;
  std::function<void(PlacedVolume &)> Damage;
  const char *Found;
};

class WalkBoundsTest : public ::testing::TestWithParam<DamageCase> {};

// Nothing the volume says makes the walk loop or leave the volume; the bytes
// after the volume are poisoned to prove the latter.
TEST_P(WalkBoundsTest, TheWalkEndsInsteadOfLoopingOrLeavingTheVolume) {
  std::vector<uint8_t> Bytes = BuildVolume({RawFile('A'), RawFile('B')});
  PlacedVolume Volume(Bytes, EFI_PAGE_SIZE);
  PoisonMemory(Volume.Bytes() + Volume.Size(), EFI_PAGE_SIZE);
  GetParam().Damage(Volume);
  EXPECT_EQ(Walk(Volume.Header()), GetParam().Found);
}

// A length of 23 is one byte less than a file header, 8 is less than the header a file must
// contain, and a size of 0 would keep the walk on the same file for ever. Damage to B still leaves
// A found, because B is checked only when the walk reaches it.
INSTANTIATE_TEST_SUITE_P(
    Damage, WalkBoundsTest,
    ::testing::Values(
        DamageCase{"Intact", [](PlacedVolume &) {}, "AB"},
        DamageCase{"FvLengthZero", [](PlacedVolume &V) { V.Header()->FvLength = 0; }, ""},
        DamageCase{"FvLengthBelowAFileHeader", [](PlacedVolume &V) { V.Header()->FvLength = 23; },
                   ""},
        DamageCase{"FileSmallerThanItsHeader", [](PlacedVolume &V) { SetFileSize(V.File(0), 8); },
                   ""},
        DamageCase{"FileOfSizeZero", [](PlacedVolume &V) { SetFileSize(V.File(0), 0); }, ""},
        DamageCase{"SecondFileReachingPastTheVolume",
                   [](PlacedVolume &V) { SetFileSize(V.File(1), 0x10000); }, "A"},
        DamageCase{"ExtensionHeaderOutsideTheVolume",
                   [](PlacedVolume &V) { V.Header()->ExtHeaderOffset = 0xFFF0; }, ""}),
    [](const ::testing::TestParamInfo<DamageCase> &Info) { return Info.param.Name; });

// Sections of a file: hand-made bytes in the body of the volume's last file,
// with the memory after it poisoned.
std::vector<uint8_t> Section(uint32_t Size24, uint8_t Type, std::vector<uint8_t> Rest) {
  // Size24 is written as given and not compared with Rest, so a case can claim a false size.
  // 0xFFFFFF marks a large section, whose real 32-bit size must then be the first four bytes of
  // Rest.
  std::vector<uint8_t> Bytes = {static_cast<uint8_t>(Size24), static_cast<uint8_t>(Size24 >> 8),
                                static_cast<uint8_t>(Size24 >> 16), Type};
  Bytes.insert(Bytes.end(), Rest.begin(), Rest.end());
  return Bytes;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> Parts) {
  std::vector<uint8_t> Bytes;
  for (const auto &Part : Parts) {
    Bytes.insert(Bytes.end(), Part.begin(), Part.end());
  }
  return Bytes;
}

struct SectionCase {
  const char *Name;
  std::vector<uint8_t> Body;
  EFI_STATUS Status;
  uint32_t DataOffset; // from the body's start, when found
  // Counts the section's header too, although Data points behind it: a 12-byte section with 8
  // bytes of data gives 12.
  uint32_t DataSize;
};

class FindFileSectionTest : public ::testing::TestWithParam<SectionCase> {};

TEST_P(FindFileSectionTest, FindsTheFirstSectionOfTheTypeWithinTheFile) {
  const SectionCase &Case = GetParam();
  VolumeTools::FileSpec File = RawFile('A', Case.Body);
  std::vector<uint8_t> Bytes = BuildVolume({File});
  PlacedVolume Volume(Bytes, EFI_PAGE_SIZE);
  const uint8_t *FileEnd = reinterpret_cast<uint8_t *>(Volume.File(0)) + 24 + Case.Body.size();
  // The poison starts right behind the body, still inside the volume, so a read of the volume's
  // free space after the file is caught as well.
  PoisonMemory(FileEnd, Volume.Bytes() + Volume.Size() + EFI_PAGE_SIZE - FileEnd);

  EFI_FFS_FILE_HEADER *Found = nullptr;
  ASSERT_EQ(Halvard::FindNextFileOfType(EFI_FV_FILETYPE_ALL, Volume.Header(), &Found), EFI_SUCCESS);
  VOID *Data = nullptr;
  UINT32 DataSize = 0;
  ASSERT_EQ(Halvard::FindFileSection(EFI_SECTION_PE32, Found, &Data, &DataSize), Case.Status);
  if (Case.Status == EFI_SUCCESS) {
    EXPECT_EQ(static_cast<uint8_t *>(Data),
              reinterpret_cast<uint8_t *>(Found) + 24 + Case.DataOffset);
    EXPECT_EQ(DataSize, Case.DataSize);
  }
}

const std::vector<uint8_t> Pe32 = Section(12, EFI_SECTION_PE32, {1, 2, 3, 4, 5, 6, 7, 8});

// In AfterARawSection the size 6 is rounded up to 8, where the PE32 section starts, and its data
// lies 4 bytes further on. Where a bad size stands before a good PE32 section, the search must
// give up, since it cannot tell where the next section begins: 0 would not advance, and 3 and 7
// are smaller than the headers of 4 and 8 bytes they belong to.
INSTANTIATE_TEST_SUITE_P(
    Sections, FindFileSectionTest,
    ::testing::Values(
        SectionCase{"AfterARawSection", Join({Section(6, EFI_SECTION_RAW, {0, 0, 0, 0}), Pe32}),
                    EFI_SUCCESS, 8 + 4, 12},
        SectionCase{
            "LargeHeader",
            Join({Section(0xFFFFFF, EFI_SECTION_PE32, {16, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8})}),
            EFI_SUCCESS, 8, 16},
        SectionCase{"NoneOfTheType", Join({Section(8, EFI_SECTION_RAW, {0, 0, 0, 0})}),
                    EFI_NOT_FOUND},
        SectionCase{"SizeZeroBeforeIt", Join({Section(0, EFI_SECTION_RAW, {0, 0, 0, 0}), Pe32}),
                    EFI_NOT_FOUND},
        SectionCase{"SizeThreeBeforeIt", Join({Section(3, EFI_SECTION_RAW, {0, 0, 0, 0}), Pe32}),
                    EFI_NOT_FOUND},
        SectionCase{"LargeHeaderSmallerThanItself",
                    Join({Section(0xFFFFFF, EFI_SECTION_RAW, {7, 0, 0, 0}), Pe32}), EFI_NOT_FOUND},
        SectionCase{"ReachingPastTheFile",
                    Join({Section(13, EFI_SECTION_PE32, {1, 2, 3, 4, 5, 6, 7, 8})}), EFI_NOT_FOUND},
        SectionCase{"TruncatedHeader", {12, 0}, EFI_NOT_FOUND},
        SectionCase{"TruncatedLargeHeader", Join({Section(0xFFFFFF, EFI_SECTION_PE32, {16, 0})}),
                    EFI_NOT_FOUND}),
    [](const ::testing::TestParamInfo<SectionCase> &Info) { return Info.param.Name; });

} // namespace
