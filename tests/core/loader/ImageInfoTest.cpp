// Header checks: what GetImageInfo learns from valid PE32, PE32+ and TE
// images, and the status and code of each refused header.
#include <gtest/gtest.h>

#include <functional>

#include "tests/core/loader/LoaderTestSupport.h"

namespace {

using namespace LoaderTest;
using ImageTools::BuildImage;
using ImageTools::ImageSpec;

// One image shape to describe. Kind becomes the last part of the test's name, so it must be unique
// and hold only letters, digits and underscores.
struct ImageFacts {
  const char *Kind;
  bool Te;
  bool CodeView;
};

class DescribeImage : public ::testing::TestWithParam<ImageFacts> {};

TEST_P(DescribeImage, FillsTheRecordFromTheHeaders) {
  ImageSpec Spec;
  Spec.Name = "Ostrel";
  Spec.Te = GetParam().Te;
  Spec.CodeView = GetParam().CodeView;
  const auto Written = BuildImage(Spec);
  const auto &Layout = Written.Layout;
  ImageFile File(Written.Bytes);
  IMAGE_LOAD_RECORD Record = File.Record();
  // A stale code from an earlier attempt; success has to clear it.
  Record.ErrorCode = 77;

  ASSERT_EQ(Halvard::GetImageInfo(&Record), EFI_SUCCESS);
  EXPECT_EQ(Record.ErrorCode, 0u);
  EXPECT_EQ(Record.Machine, IMAGE_FILE_MACHINE_ARMTHUMB_MIXED);
  EXPECT_EQ(Record.Subsystem, IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER);
  EXPECT_EQ(Record.IsTe, Spec.Te);
  EXPECT_FALSE(Record.RelocationsStripped);
  EXPECT_EQ(Record.HeaderOffset, Layout.HeaderOffset);
  EXPECT_EQ(Record.SizeOfHeaders, Layout.SizeOfHeaders);
  // Still empty after this step, even for the images built with CodeView data: reading the headers
  // finds the debug directory but loads nothing and resolves no name.
  EXPECT_EQ(Record.TargetAddress, 0u);
  EXPECT_EQ(Record.CodeViewRecord, nullptr);
  EXPECT_EQ(Record.PdbName, nullptr);
  EXPECT_EQ(Record.DebugDirectoryRva, Layout.DebugEntryRva);
  if (Spec.Te) {
    // A TE image is measured by its sections, from the TE header on.
    const auto &Last = Layout.Sections.back();
    EXPECT_EQ(Record.ImageSize, Last.VirtualAddress + Last.VirtualSize - Layout.TeAdjust);
    EXPECT_EQ(Record.SectionAlignment, 0u);
    // What is taken off the size is added to the base, so base plus size still ends at LinkBase
    // plus the end of the last section.
    EXPECT_EQ(Record.LoadAddress, Spec.LinkBase + Layout.TeAdjust);
  } else {
    EXPECT_EQ(Record.ImageSize, Layout.SizeOfImage);
    EXPECT_EQ(Record.SectionAlignment, 0x1000u);
    EXPECT_EQ(Record.LoadAddress, Spec.LinkBase);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, DescribeImage,
                         ::testing::Values(ImageFacts{"Pe32", false, false},
                                           ImageFacts{"Pe32CodeView", false, true},
                                           ImageFacts{"Te", true, false},
                                           ImageFacts{"TeCodeView", true, true}),
                         [](const auto &Info) { return std::string(Info.param.Kind); });

TEST(ImageInfo, Pe32PlusHasA64BitImageBase) {
  ImageSpec Spec;
  Spec.Name = "Pellin";
  Bytes Image = ToPe32Plus(BuildImage(Spec).Bytes);
  // In PE32+ the base fills the eight bytes that hold BaseOfData and ImageBase in PE32. The value
  // needs 33 bits; cut to 32 it would read 0x40000000.
  Set<uint64_t>(Image, Pe::Field(offsetof(IMAGE_OPTIONAL_HEADER64, ImageBase)),
                0x0000000140000000ull);
  ImageFile File(Image);
  IMAGE_LOAD_RECORD Record = File.Record();
  ASSERT_EQ(Halvard::GetImageInfo(&Record), EFI_SUCCESS);
  EXPECT_EQ(Record.LoadAddress, 0x0000000140000000ull);
  EXPECT_EQ(Record.ImageSize, 0x5000u);
}

// One header edit and the result it must give.
struct HeaderCase {
  const char *Name;
  bool Te;
  // Changes a valid image in place. The layout passed along describes the image before the edit.
  std::function<void(Bytes &, const ImageTools::ImageLayout &)> Edit;
  EFI_STATUS Status;
  UINT32 ErrorCode;
};

// Index counts sections from zero, and Field is a byte offset within that section's header.
void SetSection(Bytes &Image, const ImageTools::ImageLayout &Layout, size_t Index, size_t Field,
                uint32_t Value) {
  Set<uint32_t>(Image, SectionHeaderOffset(Layout, Index) + Field, Value);
}

// A TE header is the first thing in its file, so a field's offset in the structure is also its
// offset in the file.
constexpr size_t TeField(size_t Offset) {
  return Offset;
}

// The codes sort the refusals: 1 for data past the end of the file, 3 for an unknown signature or
// magic, 11 for fields that contradict each other or the layout. A refused machine leaves the code
// at 0, so there only the status tells it from success.
const HeaderCase HEADER_CASES[] = {
    {"OptionalHeader224With16Directories", false, [](Bytes &, const auto &) {}, EFI_SUCCESS, 0},
    {"OptionalHeader232With16Directories", false,
     [](Bytes &Image, const auto &) {
       // Sixteen directories need 96 + 16 * 8 = 224 bytes. A header of 232 no longer matches its
       // count.
       Set<uint16_t>(Image, Pe::File + offsetof(IMAGE_FILE_HEADER, SizeOfOptionalHeader), 232);
     },
     EFI_UNSUPPORTED, 11},
    {"SeventeenDirectories", false,
     [](Bytes &Image, const auto &) {
       Set<uint32_t>(Image, Pe::Field(offsetof(IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes)), 17);
       // The size grows with the count, 96 + 17 * 8 = 232, so the two agree and the refusal cannot
       // come from a mismatch between them.
       Set<uint16_t>(Image, Pe::File + offsetof(IMAGE_FILE_HEADER, SizeOfOptionalHeader), 96 + 136);
     },
     EFI_UNSUPPORTED, 11},
    {"MachineX86", false,
     [](Bytes &Image, const auto &) { Set<uint16_t>(Image, Pe::File, IMAGE_FILE_MACHINE_I386); },
     EFI_UNSUPPORTED, 0},
    {"MachineArmNt", false,
     [](Bytes &Image, const auto &) { Set<uint16_t>(Image, Pe::File, IMAGE_FILE_MACHINE_ARMNT); },
     EFI_UNSUPPORTED, 0},
    {"MachineEbc", false,
     [](Bytes &Image, const auto &) { Set<uint16_t>(Image, Pe::File, IMAGE_FILE_MACHINE_EBC); },
     EFI_SUCCESS, 0},
    {"UnknownOptionalMagic", false,
     [](Bytes &Image, const auto &) { Set<uint16_t>(Image, Pe::Optional, 0x107); }, EFI_UNSUPPORTED,
     3},
    {"NoPeSignature", false,
     [](Bytes &Image, const auto &) { Set<uint32_t>(Image, Pe::Header, 0x00014550); },
     EFI_UNSUPPORTED, 3},
    {"HeaderOffsetPastTheFile", false,
     [](Bytes &Image, const auto &) {
       // Almost 4 GiB into the file, where nothing can be read. The code is that of a short file,
       // not the 3 of a missing signature.
       Set<uint32_t>(Image, offsetof(IMAGE_DOS_HEADER, e_lfanew), 0xFFFFFF00u);
     },
     EFI_UNSUPPORTED, 1},
    {"HeadersAsLargeAsTheImage", false,
     [](Bytes &Image, const auto &) {
       // Equal to SizeOfImage, which is already too much: the headers must be smaller than the
       // image.
       Set<uint32_t>(Image, Pe::Field(offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfHeaders)), 0x5000);
     },
     EFI_UNSUPPORTED, 11},
    {"HeadersEndInsideTheSectionTable", false,
     [](Bytes &Image, const auto &) {
       // Room for three of the four 40-byte section headers, so the last one would lie outside the
       // declared headers.
       Set<uint32_t>(Image, Pe::Field(offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfHeaders)),
                     Pe::SectionTable + 3 * 40);
     },
     EFI_UNSUPPORTED, 11},
    {"SectionTableBeyondTheImage", false,
     [](Bytes &Image, const auto &) {
       // Even directly behind a 64-byte DOS header the section table would start at 64 + 24 + 224
       // = 312, beyond 0x100 = 256.
       Set<uint32_t>(Image, Pe::Field(offsetof(IMAGE_OPTIONAL_HEADER32, SizeOfImage)), 0x100);
     },
     EFI_UNSUPPORTED, 11},
    {"RawDataWraps", false,
     [](Bytes &Image, const auto &Layout) {
       // With a file offset of 0x1000 or more the sum passes 32 bits and looks small. The overflow
       // has to be caught before the end is compared with the file, hence 11 and not 1.
       SetSection(Image, Layout, 1, offsetof(IMAGE_SECTION_HEADER, SizeOfRawData), 0xFFFFF000u);
     },
     EFI_UNSUPPORTED, 11},
    {"RawDataPastTheFile", false,
     [](Bytes &Image, const auto &Layout) {
       SetSection(Image, Layout, 3, offsetof(IMAGE_SECTION_HEADER, SizeOfRawData), 0x1001);
     },
     EFI_UNSUPPORTED, 1},
    {"SectionInsideTheHeaders", false,
     [](Bytes &Image, const auto &Layout) {
       SetSection(Image, Layout, 0, offsetof(IMAGE_SECTION_HEADER, VirtualAddress), 0x800);
     },
     EFI_UNSUPPORTED, 11},
    {"RawDataInsideTheHeaders", false,
     [](Bytes &Image, const auto &Layout) {
       // Only the file offset moves here and the virtual address stays good, so each of the two
       // must be checked against the headers.
       SetSection(Image, Layout, 0, offsetof(IMAGE_SECTION_HEADER, PointerToRawData), 0x800);
     },
     EFI_UNSUPPORTED, 11},
    {"CertificatesPastTheFile", false,
     [](Bytes &Image, const auto &) {
       // Directory 4 holds the certificates, and its address is a file offset, not an RVA. 0x4F00
       // + 0x101 = 0x5001 is one byte too far.
       Set<IMAGE_DATA_DIRECTORY>(Image, Pe::Directory(4), {0x4F00, 0x101});
     },
     EFI_UNSUPPORTED, 1},
    {"CertificatesWrap", false,
     [](Bytes &Image, const auto &) {
       // 0xFFFFFF00 + 0x101 wraps to 1 in 32 bits, which would pass a plain comparison with the
       // file size.
       Set<IMAGE_DATA_DIRECTORY>(Image, Pe::Directory(4), {0xFFFFFF00u, 0x101});
     },
     EFI_UNSUPPORTED, 11},
    {"CertificatesAtTheEnd", false,
     [](Bytes &Image, const auto &) {
       // Ends at exactly 0x5000, which is allowed.
       Set<IMAGE_DATA_DIRECTORY>(Image, Pe::Directory(4), {0x4F00, 0x100});
     },
     EFI_SUCCESS, 0},
    {"TeStrippedSize40", true,
     [](Bytes &Image, const auto &) {
       // 40 is the size of the TE header itself, so nothing would have been stripped beyond what
       // that header replaces.
       Set<uint16_t>(Image, TeField(offsetof(EFI_TE_IMAGE_HEADER, StrippedSize)), 40);
     },
     EFI_UNSUPPORTED, 11},
    {"TeCodeInsideTheStrippedPart", true,
     [](Bytes &Image, const auto &) {
       Set<uint32_t>(Image, TeField(offsetof(EFI_TE_IMAGE_HEADER, BaseOfCode)), 0x138);
     },
     EFI_UNSUPPORTED, 11},
    {"TeRelocationsWithoutAddress", true,
     [](Bytes &Image, const auto &) {
       // Clears the address and leaves the size. An entry is valid with both or with neither; both
       // zero means stripped relocations, as tested further down.
       Set<uint32_t>(Image, TeField(offsetof(EFI_TE_IMAGE_HEADER, DataDirectory)), 0);
     },
     EFI_UNSUPPORTED, 11},
    {"TeDebugWithoutAddress", true,
     [](Bytes &Image, const auto &) {
       // The second TE directory is the debug one, eight bytes after the first. 28 is the size of
       // one debug entry, here with no address to find it at.
       Set<IMAGE_DATA_DIRECTORY>(Image, TeField(offsetof(EFI_TE_IMAGE_HEADER, DataDirectory) + 8),
                                 {0, 28});
     },
     EFI_UNSUPPORTED, 11},
    {"TeSectionInTheStrippedPart", true,
     [](Bytes &Image, const auto &Layout) {
       SetSection(Image, Layout, 0, offsetof(IMAGE_SECTION_HEADER, VirtualAddress), 0x100);
     },
     EFI_UNSUPPORTED, 11},
    {"TeMachineX86", true,
     [](Bytes &Image, const auto &) {
       Set<uint16_t>(Image, TeField(offsetof(EFI_TE_IMAGE_HEADER, Machine)),
                     IMAGE_FILE_MACHINE_I386);
     },
     EFI_UNSUPPORTED, 0},
    {"TeLastSectionBelowTheStrippedPart", true,
     [](Bytes &Image, const auto &Layout) {
       SetSection(Image, Layout, 3, offsetof(IMAGE_SECTION_HEADER, VirtualAddress), 0x10);
       // Without raw data there are no file bytes to place, yet the address is still refused: the
       // size of a TE image is measured from its last section.
       SetSection(Image, Layout, 3, offsetof(IMAGE_SECTION_HEADER, SizeOfRawData), 0);
     },
     EFI_UNSUPPORTED, 11},
};

class HeaderChecks : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderChecks, GiveTheirStatusAndCode) {
  const HeaderCase &Case = GetParam();
  ImageSpec Spec;
  Spec.Name = "Ferrow";
  Spec.Te = Case.Te;
  auto Written = BuildImage(Spec);
  // The edit comes before the ImageFile is made from the bytes.
  Case.Edit(Written.Bytes, Written.Layout);
  ImageFile File(Written.Bytes);
  IMAGE_LOAD_RECORD Record = File.Record();
  EXPECT_EQ(Halvard::GetImageInfo(&Record), Case.Status);
  EXPECT_EQ(Record.ErrorCode, Case.ErrorCode);
}

INSTANTIATE_TEST_SUITE_P(Headers, HeaderChecks, ::testing::ValuesIn(HEADER_CASES),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(ImageInfo, RelocationsStrippedComesFromTheFlagOrTheEmptyTeDirectory) {
  ImageSpec Spec;
  Spec.Name = "Halvard";
  auto Pe = BuildImage(Spec);
  // A name before :: is never taken for a variable, so Pe::File is still the header offset
  // although a local Pe now exists. The flags are written whole, which is why the executable flag
  // is repeated.
  Set<uint16_t>(Pe.Bytes, Pe::File + offsetof(IMAGE_FILE_HEADER, Characteristics),
                IMAGE_FILE_EXECUTABLE_IMAGE | IMAGE_FILE_RELOCS_STRIPPED);
  ImageFile PeFile(Pe.Bytes);
  IMAGE_LOAD_RECORD PeRecord = PeFile.Record();
  ASSERT_EQ(Halvard::GetImageInfo(&PeRecord), EFI_SUCCESS);
  EXPECT_TRUE(PeRecord.RelocationsStripped);

  Spec.Te = true;
  auto Te = BuildImage(Spec);
  // A TE header has no characteristics field, so an empty relocation directory is the only sign
  // that relocations were stripped.
  Set<IMAGE_DATA_DIRECTORY>(Te.Bytes, offsetof(EFI_TE_IMAGE_HEADER, DataDirectory), {0, 0});
  ImageFile TeFile(Te.Bytes);
  IMAGE_LOAD_RECORD TeRecord = TeFile.Record();
  ASSERT_EQ(Halvard::GetImageInfo(&TeRecord), EFI_SUCCESS);
  EXPECT_TRUE(TeRecord.RelocationsStripped);
}

TEST(ImageInfo, CodeViewDataOutsideTheImageAddsToItsSize) {
  ImageSpec Spec;
  Spec.Name = "Quillon";
  Spec.CodeView = true;
  auto Written = BuildImage(Spec);
  // The layout gives an RVA, but the edit is made in the file's bytes, so it is translated first.
  const size_t Entry = FileOffsetOf(Written.Layout, Written.Layout.DebugEntryRva);
  // A zero address says that no section maps the debug data. The loader then needs room for it
  // behind the image, and the reported size grows by that much.
  Set<uint32_t>(Written.Bytes, Entry + offsetof(IMAGE_DEBUG_DIRECTORY_ENTRY, AddressOfRawData), 0);
  ImageFile File(Written.Bytes);
  IMAGE_LOAD_RECORD Record = File.Record();
  ASSERT_EQ(Halvard::GetImageInfo(&Record), EFI_SUCCESS);
  EXPECT_EQ(Record.ImageSize, Written.Layout.SizeOfImage + Written.Layout.CodeViewSize);
}

TEST(ImageInfo, ReadFromMemoryStopsAtTheEndOfItsSource) {
  const uint8_t Bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  IMAGE_MEMORY_SOURCE Source = {Bytes, sizeof(Bytes)};
  uint8_t Buffer[8] = {};
  // Size goes in as the bytes wanted and comes back as the bytes read. From offset 5 of 8 only 3
  // remain, and a short read is still a success, so a caller must compare the count.
  UINTN Size = 8;
  EXPECT_EQ(Halvard::ReadFromMemory(&Source, 5, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Size, 3u);
  EXPECT_EQ(Buffer[0], 6);
  EXPECT_EQ(Buffer[2], 8);
  Size = 4;
  // 0xFFFFFFFE + 4 is 2 in 32 bits, so a bound checked on that sum would let the read through. An
  // offset past the end must give zero bytes.
  EXPECT_EQ(Halvard::ReadFromMemory(&Source, 0xFFFFFFFEu, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u);
}

} // namespace
