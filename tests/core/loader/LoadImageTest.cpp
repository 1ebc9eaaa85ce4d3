// Loading writer images into pages away from their link address: the whole
// loaded image is compared with what it must hold, and the refusals of
// LoadImageSections give their status and code.
#include <gtest/gtest.h>

#include <functional>

#include "ImageDescriptor.h"
#include "tests/core/loader/LoaderTestSupport.h"
#include "tests/support/TestConduit.h"

namespace {

using namespace LoaderTest;
using ImageTools::BuildImage;
using ImageTools::ImageSpec;
using ImageTools::WrittenImage;

// The image as it must lie in memory after loading at LoadAddress: headers
// and section bytes from the file, cleared tails, relocated values and the
// rewritten ImageBase; 0xCC (the pages' fill) wherever the loader writes nothing.
Bytes ExpectedImage(const WrittenImage &Written, const Bytes &File, uint32_t LoadAddress,
                    uint64_t ImageSize, bool Pe32Plus) {
  const auto &Layout = Written.Layout;
  // Matches the fill that ImagePages gives its memory, so a byte the loader writes in a gap
  // between sections shows up as a difference.
  Bytes Image(ImageSize, 0xCC);
  std::copy(File.begin(), File.begin() + Layout.SizeOfHeaders, Image.begin());
  for (const auto &Section : Layout.Sections) {
    // The copy stops at the smaller size and the fill covers what is left of VirtualSize. A
    // section of virtual size 0x2000 with 0x1000 raw bytes gets 0x1000 copied and 0x1000 cleared;
    // when the raw size is the larger, the fill has length 0.
    const uint32_t Size = std::min(Section.VirtualSize, Section.SizeOfRawData);
    // RVAs and file positions both still count the header bytes that a TE file leaves out, so
    // TeAdjust comes off each before it can index a buffer. For a PE image it is 0.
    const size_t At = Section.VirtualAddress - Layout.TeAdjust;
    std::copy_n(File.begin() + (Section.PointerToRawData - Layout.TeAdjust), Size,
                Image.begin() + At);
    std::fill_n(Image.begin() + At + Size, Section.VirtualSize - Size, 0);
  }
  const uint32_t RunBase = LoadAddress - Layout.TeAdjust; // where RVA 0 runs
  // A TE header records where RVA 0 runs, which lies TeAdjust below the first loaded byte, while a
  // PE header records the load address itself. PE32 has a 32-bit ImageBase, the other two a 64-bit
  // one, so the width matters: a wrong one would alter the neighbouring field.
  if (Layout.TeAdjust != 0) {
    Set<uint64_t>(Image, offsetof(EFI_TE_IMAGE_HEADER, ImageBase), RunBase);
  } else if (Pe32Plus) {
    Set<uint64_t>(Image, Pe::Field(offsetof(IMAGE_OPTIONAL_HEADER64, ImageBase)), LoadAddress);
  } else {
    Set<uint32_t>(Image, Pe::Field(offsetof(IMAGE_OPTIONAL_HEADER32, ImageBase)), LoadAddress);
  }
  // Has to follow the section copies, because each site's linked value is read from Image and then
  // replaced. The values were linked for 0x40000000: with RunBase 0x10000000, 0x40002010 becomes
  // 0x10002010. Unsigned arithmetic wraps, so a RunBase below the link address works as well.
  for (const auto &Site : Layout.Relocations) {
    const size_t At = Site.Rva - Layout.TeAdjust;
    if (Site.Type == IMAGE_REL_BASED_HIGHLOW) {
      Set<uint32_t>(Image, At, Get<uint32_t>(Image, At) - 0x40000000u + RunBase);
    } else {
      // The address is split over the immediates of two instructions, so it is decoded, moved as
      // one 32-bit value and encoded again. Adding to each half alone would lose the carry.
      uint32_t Value = 0;
      EXPECT_TRUE(ImageTools::DecodeMovwMovt(Image.data() + At, &Value));
      ImageTools::EncodeMovwMovt(Image.data() + At, 0, Value - 0x40000000u + RunBase);
    }
  }
  return Image;
}

::testing::AssertionResult SameBytes(const uint8_t *Loaded, const Bytes &Expected) {
  // Reads Expected.size() bytes from Loaded, which must have at least that many. Only the first
  // difference is reported, and the casts to int print the bytes as hex numbers instead of
  // characters.
  for (size_t Offset = 0; Offset < Expected.size(); Offset++) {
    if (Loaded[Offset] != Expected[Offset]) {
      return ::testing::AssertionFailure()
             << "first difference at image offset 0x" << std::hex << Offset << ": loaded 0x"
             << int(Loaded[Offset]) << ", expected 0x" << int(Expected[Offset]);
    }
  }
  return ::testing::AssertionSuccess();
}

// Te and Pe32Plus are not combined in the table below: ToPe32Plus rewrites PE32 headers, and
// ExpectedImage tests for TE first.
struct LoadCase {
  const char *Name;
  bool Te;
  bool CodeView;
  bool Pe32Plus;
};

// The conduit is a member so that it exists before the test body starts and outlives every load in
// it; the test ends by checking that it was called.
class LoadWriterImage : public ::testing::TestWithParam<LoadCase> {
protected:
  RecordingConduit Conduit;
};

// Checks the load twice over: byte for byte against ExpectedImage, then by following the relocated
// pointers at their run addresses, which would also expose an error shared by the loader and the
// expected image.
TEST_P(LoadWriterImage, RunsWhereItWasLoaded) {
  const LoadCase &Case = GetParam();
  ImageSpec Spec;
  Spec.Name = "Quillon";
  Spec.Te = Case.Te;
  Spec.CodeView = Case.CodeView;
  const WrittenImage Written = BuildImage(Spec);
  // Layout still describes the PE32+ file, because ToPe32Plus rewrites only the headers and leaves
  // the file's size and the section data where they were.
  const Bytes File = Case.Pe32Plus ? ToPe32Plus(Written.Bytes) : Written.Bytes;
  const auto &Layout = Written.Layout;
  ImageFile Image(File);

  LoadOutcome Loaded = LoadImage(Image);
  // Has to be an ASSERT: Pages stays null when the image is refused before memory is taken, and
  // everything below uses it.
  ASSERT_EQ(Loaded.Status, EFI_SUCCESS) << "error code " << Loaded.Record.ErrorCode;
  const IMAGE_LOAD_RECORD &Record = Loaded.Record;
  const uint32_t Load = Loaded.Pages->Address();
  const uint32_t RunBase = Load - Layout.TeAdjust;
  // At the link address each relocation would add zero, and a loader that skipped them would pass
  // unnoticed.
  ASSERT_NE(RunBase, Spec.LinkBase);
  EXPECT_EQ(Record.ErrorCode, 0u);

  EXPECT_TRUE(SameBytes(Loaded.Pages->Bytes(),
                        ExpectedImage(Written, File, Load, Record.ImageSize, Case.Pe32Plus)));

  // The descriptor at the entry point refers to itself at its run address.
  EXPECT_EQ(Record.EntryPoint, RunBase + Layout.EntryPointRva);
  // Bit 0 of an Arm entry address selects Thumb state and is not part of the address, so it is
  // cleared before the descriptor is read there.
  const uint32_t Descriptor = static_cast<uint32_t>(Record.EntryPoint) & ~1u;
  std::string Name, Problem;
  EXPECT_TRUE(
      ImageTools::CheckImageDescriptor(PointerAt<uint8_t>(Descriptor), Descriptor, &Name, &Problem))
      << Problem;
  EXPECT_EQ(Name, "Quillon");

  // .data's pointers reach the loaded string and descriptor; the code's
  // MOVW/MOVT pair loads the address of .data.
  const auto *Data = PointerAt<uint8_t>(RunBase + Layout.DataPointersRva);
  EXPECT_STREQ(PointerAt<const char>(Get<uint32_t>(Data, 0)), "Quillon image");
  EXPECT_EQ(Get<uint32_t>(Data, 4), Descriptor);
  uint32_t CodeLoads = 0;
  ASSERT_TRUE(
      ImageTools::DecodeMovwMovt(PointerAt<uint8_t>(RunBase + Layout.CodeMov32Rva), &CodeLoads));
  EXPECT_EQ(CodeLoads, AddressOf(Data));

  // The log takes 8 bytes for every 16-bit unit of the relocation directory, block headers and
  // padding included. A single 12-byte block, an 8-byte header and two entries, counts as 6 units
  // and needs 48 bytes.
  EXPECT_EQ(Record.FixupLogSize, Layout.RelocationSize / 2 * 8);
  EXPECT_EQ(Record.HiiResource, 0u);
  if (Case.CodeView) {
    EXPECT_EQ(AddressOf(Record.CodeViewRecord), RunBase + Layout.CodeViewRva);
    ASSERT_NE(Record.PdbName, nullptr);
    EXPECT_STREQ(Record.PdbName, "Quillon.pdb");
  } else {
    EXPECT_EQ(Record.CodeViewRecord, nullptr);
    EXPECT_EQ(Record.PdbName, nullptr);
  }
  EXPECT_GT(Conduit.CallCount(), 0u);
}

// The Name of each row becomes part of the test name, so within a suite names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Images, LoadWriterImage,
                         ::testing::Values(LoadCase{"Pe32", false, false, false},
                                           LoadCase{"Pe32CodeView", false, true, false},
                                           LoadCase{"Pe32Plus", false, true, true},
                                           LoadCase{"Te", true, false, false},
                                           LoadCase{"TeCodeView", true, true, false}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

class LoadImageSections : public ::testing::Test {
protected:
  RecordingConduit Conduit;

  static size_t SectionField(const WrittenImage &Written, size_t Index, size_t Field) {
    return SectionHeaderOffset(Written.Layout, Index) + Field;
  }
};

TEST_F(LoadImageSections, CopiesTheRawBytesAndClearsTheRestOfTheSection) {
  ImageSpec Spec;
  Spec.Name = "Ferrow";
  // Twice the raw size, so the second half of the section has no bytes in the file. The pages
  // start as 0xCC, and zeros there can only come from the loader.
  Spec.DataVirtualSize = 0x2000;
  WrittenImage Written = BuildImage(Spec);
  const auto &Data = Written.Layout.Sections[2];
  ASSERT_EQ(Data.SizeOfRawData, 0x1000u);
  ASSERT_EQ(Data.VirtualSize, 0x2000u);
  // Mark the file's raw bytes past the initialised ones, so the copy shows.
  std::fill_n(Written.Bytes.begin() + Data.PointerToRawData + 8, 0x1000 - 8, 0xA5);
  ImageFile File(Written.Bytes);

  LoadOutcome Loaded = LoadImage(File);
  ASSERT_EQ(Loaded.Status, EFI_SUCCESS);
  // The first 8 bytes are left out of the check because they hold the two pointers that relocation
  // changes.
  const uint8_t *Section = Loaded.Pages->Bytes() + Data.VirtualAddress;
  EXPECT_TRUE(
      std::all_of(Section + 8, Section + 0x1000, [](uint8_t Byte) { return Byte == 0xA5; }));
  EXPECT_TRUE(
      std::all_of(Section + 0x1000, Section + 0x2000, [](uint8_t Byte) { return Byte == 0; }));
}

// PdbNameOffset counts from the start of the CodeView record, and a refused row leaves it at -1
// since it is then not looked at.
struct CodeViewCase {
  const char *Name;
  uint32_t Signature;
  uint32_t SizeOfData;
  EFI_STATUS Status;
  UINT32 ErrorCode;
  int PdbNameOffset; // -1: no name
};

class CodeViewKinds : public ::testing::TestWithParam<CodeViewCase> {
protected:
  RecordingConduit Conduit;
};

TEST_P(CodeViewKinds, NeedTheirLeastSize) {
  const CodeViewCase &Case = GetParam();
  ImageSpec Spec;
  Spec.Name = "Pellin";
  Spec.CodeView = true;
  WrittenImage Written = BuildImage(Spec);
  const auto &Layout = Written.Layout;
  // The RVAs serve as file offsets here and in the tests below, which holds because the writer
  // puts each section of a PE image at a file position equal to its RVA.
  Set<uint32_t>(Written.Bytes, Layout.CodeViewRva, Case.Signature);
  Set<uint32_t>(Written.Bytes,
                Layout.DebugEntryRva + offsetof(IMAGE_DEBUG_DIRECTORY_ENTRY, SizeOfData),
                Case.SizeOfData);
  ImageFile File(Written.Bytes);
  LoadOutcome Loaded = LoadImage(File);
  EXPECT_EQ(Loaded.Status, Case.Status);
  EXPECT_EQ(Loaded.Record.ErrorCode, Case.ErrorCode);
  // A refused load may have no pages, so the addresses are worked out only for the rows that
  // succeed.
  if (Case.Status == EFI_SUCCESS) {
    const uint32_t CodeView = Loaded.Pages->Address() + Layout.CodeViewRva;
    EXPECT_EQ(AddressOf(Loaded.Record.CodeViewRecord), CodeView);
    if (Case.PdbNameOffset < 0) {
      EXPECT_EQ(Loaded.Record.PdbName, nullptr);
    } else {
      EXPECT_EQ(AddressOf(Loaded.Record.PdbName), CodeView + Case.PdbNameOffset);
    }
  }
}

// Each known kind is tried one byte below its least size and exactly at it. For RSDS that is 24: a
// 4-byte signature, a 16-byte GUID and a 4-byte age, with the name starting right behind at offset
// 24. An unknown signature is accepted without a name. The last row is long enough for its kind
// but runs past the image, which gives another status and code than a record that is too short.
INSTANTIATE_TEST_SUITE_P(
    Records, CodeViewKinds,
    ::testing::Values(CodeViewCase{"Rsds23", CODEVIEW_SIGNATURE_RSDS, 23, EFI_UNSUPPORTED, 11, -1},
                      CodeViewCase{"Rsds24", CODEVIEW_SIGNATURE_RSDS, 24, EFI_SUCCESS, 0, 24},
                      CodeViewCase{"Nb10Size15", CODEVIEW_SIGNATURE_NB10, 15, EFI_UNSUPPORTED, 11,
                                   -1},
                      CodeViewCase{"Nb10Size16", CODEVIEW_SIGNATURE_NB10, 16, EFI_SUCCESS, 0, 16},
                      CodeViewCase{"Mtoc19", CODEVIEW_SIGNATURE_MTOC, 19, EFI_UNSUPPORTED, 11, -1},
                      CodeViewCase{"Mtoc20", CODEVIEW_SIGNATURE_MTOC, 20, EFI_SUCCESS, 0, 20},
                      CodeViewCase{"UnknownKindHasNoName", 0x31313131, 4, EFI_SUCCESS, 0, -1},
                      CodeViewCase{"RecordReachingPastTheImage", CODEVIEW_SIGNATURE_RSDS, 0x4000,
                                   EFI_LOAD_ERROR, 9, -1}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A debug entry whose AddressOfRawData is 0 has data in the file that no section maps. The loader
// must make room for it, read it from PointerToRawData and write the chosen RVA back into the
// loaded entry.
TEST_F(LoadImageSections, PlacesCodeViewDataKeptOutsideTheImageAfterTheLastSection) {
  ImageSpec Spec;
  Spec.Name = "Ostrel";
  Spec.CodeView = true;
  WrittenImage Written = BuildImage(Spec);
  const auto &Layout = Written.Layout;
  const size_t Entry = Layout.DebugEntryRva;
  Set<uint32_t>(Written.Bytes, Entry + offsetof(IMAGE_DEBUG_DIRECTORY_ENTRY, AddressOfRawData), 0);
  ImageFile File(Written.Bytes);

  LoadOutcome Loaded = LoadImage(File);
  ASSERT_EQ(Loaded.Status, EFI_SUCCESS) << Loaded.Record.ErrorCode;
  // The measured size has to include the extra record, since the pages are allocated from it
  // before the sections are loaded.
  EXPECT_EQ(Loaded.Record.ImageSize, Layout.SizeOfImage + Layout.CodeViewSize);
  const uint8_t *Image = Loaded.Pages->Bytes();
  // After the last section: its VirtualAddress plus its raw size, the larger.
  const uint32_t Rva = Layout.SizeOfImage;
  EXPECT_EQ(Get<uint32_t>(Image, Entry + offsetof(IMAGE_DEBUG_DIRECTORY_ENTRY, AddressOfRawData)),
            Rva);
  EXPECT_EQ(AddressOf(Loaded.Record.CodeViewRecord), Loaded.Pages->Address() + Rva);
  // The source bytes are still at CodeViewRva in the file: only the entry's address was cleared,
  // not the record or its file position.
  EXPECT_EQ(
      0, std::memcmp(Image + Rva, Written.Bytes.data() + Layout.CodeViewRva, Layout.CodeViewSize));
  EXPECT_STREQ(Loaded.Record.PdbName, "Ostrel.pdb");

  // Its file position must be inside the file.
  Set<uint32_t>(Written.Bytes, Entry + offsetof(IMAGE_DEBUG_DIRECTORY_ENTRY, PointerToRawData),
                static_cast<uint32_t>(Written.Bytes.size() - 8));
  // The record now starts 8 bytes before the end of the file and runs past it. ImageFile takes its
  // own copy of the bytes, so the edit needs a new one and leaves the first load's file alone.
  ImageFile Short(Written.Bytes);
  LoadOutcome Refused = LoadImage(Short);
  EXPECT_EQ(Refused.Status, EFI_LOAD_ERROR);
  EXPECT_EQ(Refused.Record.ErrorCode, 1u);
}

// An edit of the file, of the record after GetImageInfo, and the result.
struct RefusalCase {
  const char *Name;
  bool Te;
  std::function<void(Bytes &, const ImageTools::ImageLayout &)> EditFile;
  // Runs after LoadAddress has been set, so a row can spoil the address or the size that
  // LoadImageSections is about to rely on.
  std::function<void(IMAGE_LOAD_RECORD &)> EditRecord;
  EFI_STATUS Status;
  UINT32 ErrorCode;
};

// Writes 32 bits, so Field must be a 32-bit member such as VirtualSize; on a 16-bit one it would
// overwrite the member after it.
void SetSection(Bytes &Image, const ImageTools::ImageLayout &Layout, size_t Index, size_t Field,
                uint32_t Value) {
  Set<uint32_t>(Image, SectionHeaderOffset(Layout, Index) + Field, Value);
}

const auto NoFileEdit = [](Bytes &, const ImageTools::ImageLayout &) {};
const auto NoRecordEdit = [](IMAGE_LOAD_RECORD &) {};
// Replaces all the characteristics instead of adding a flag. The offset is that of a PE file
// header, so this is not for TE images.
const auto StripRelocations = [](Bytes &Image, const ImageTools::ImageLayout &) {
  Set<uint16_t>(Image, Pe::File + offsetof(IMAGE_FILE_HEADER, Characteristics),
                IMAGE_FILE_EXECUTABLE_IMAGE | IMAGE_FILE_RELOCS_STRIPPED);
};

// Each row spoils an image that would otherwise load. In the PE form its four sections start at
// 0x1000, 0x2000, 0x3000 and 0x4000 and the image ends at 0x5000, which is where the numbers below
// come from. Several refusals share a code, so status and code are compared together. Every edited
// file must still pass GetImageInfo, because the test asserts that before it loads.
const RefusalCase REFUSAL_CASES[] = {
    {"LoadAddressZero", false, NoFileEdit, [](IMAGE_LOAD_RECORD &R) { R.LoadAddress = 0; },
     EFI_INVALID_PARAMETER, 5},
    {"LoadAddressNotSectionAligned", false, NoFileEdit,
     [](IMAGE_LOAD_RECORD &R) { R.LoadAddress += 0x10; }, EFI_INVALID_PARAMETER, 7},
    {"ZeroSectionAlignment", false,
     [](Bytes &Image, const auto &) {
       // ImagePages falls back to 0x1000 for an alignment of 0, so the pages can still be made and
       // the refusal is left to LoadImageSections.
       Set<uint32_t>(Image, Pe::Field(offsetof(IMAGE_OPTIONAL_HEADER32, SectionAlignment)), 0);
     },
     NoRecordEdit, EFI_INVALID_PARAMETER, 7},
    {"ImageGrewSinceItWasMeasured", false, NoFileEdit,
     [](IMAGE_LOAD_RECORD &R) { R.ImageSize -= 1; }, EFI_BUFFER_TOO_SMALL, 6},
    {"RuntimeDriverWithoutRelocations", false, StripRelocations, NoRecordEdit, EFI_LOAD_ERROR, 4},
    {"UnrelocatableAwayFromItsLinkAddress", false,
     [](Bytes &Image, const ImageTools::ImageLayout &Layout) {
       StripRelocations(Image, Layout);
       // With the subsystem the writer sets by default, the stripped image would be refused as in
       // the row above, with code 4. As a boot service driver it gets as far as the check of its
       // address.
       Set<uint16_t>(Image, Pe::Field(offsetof(IMAGE_OPTIONAL_HEADER32, Subsystem)),
                     IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
     },
     NoRecordEdit, EFI_INVALID_PARAMETER, 5},
    {"EntryPointOutsideTheImage", false,
     [](Bytes &Image, const auto &) {
       // With the Thumb bit cleared this is 0x5000, the first byte past the image.
       Set<uint32_t>(Image, Pe::Field(offsetof(IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint)),
                     0x5001);
     },
     NoRecordEdit, EFI_LOAD_ERROR, 5},
    {"TeEntryPointInTheStrippedHeaders", true,
     [](Bytes &Image, const auto &) {
       // RVAs count from the start of the full PE headers, so 0x20 falls in the part a TE file
       // leaves out and would lie below the load address.
       Set<uint32_t>(Image, offsetof(EFI_TE_IMAGE_HEADER, AddressOfEntryPoint), 0x20);
     },
     NoRecordEdit, EFI_LOAD_ERROR, 5},
    {"SectionEndingPastTheImage", false,
     [](Bytes &Image, const auto &Layout) {
       // 0x3000 + 0x2001 is 0x5001, one byte too many.
       SetSection(Image, Layout, 2, offsetof(IMAGE_SECTION_HEADER, VirtualSize), 0x2001);
     },
     NoRecordEdit, EFI_LOAD_ERROR, 8},
    {"ZeroFillPastTheImage", false,
     [](Bytes &Image, const auto &Layout) {
       // Without raw bytes there is nothing to copy, so the clearing alone must be caught: 0x3000
       // + 0x3000 ends at 0x6000.
       SetSection(Image, Layout, 2, offsetof(IMAGE_SECTION_HEADER, SizeOfRawData), 0);
       SetSection(Image, Layout, 2, offsetof(IMAGE_SECTION_HEADER, VirtualSize), 0x3000);
     },
     NoRecordEdit, EFI_LOAD_ERROR, 8},
    {"RawCopyWithoutVirtualSizePastTheImage", false,
     [](Bytes &Image, const auto &Layout) {
       // With a VirtualSize of 0 the raw size decides how much is copied, and from 0x4800 only
       // 0x800 bytes are left before the end at 0x5000.
       SetSection(Image, Layout, 3, offsetof(IMAGE_SECTION_HEADER, VirtualAddress), 0x4800);
       SetSection(Image, Layout, 3, offsetof(IMAGE_SECTION_HEADER, VirtualSize), 0);
     },
     NoRecordEdit, EFI_LOAD_ERROR, 8},
    {"TeHeadersLargerThanTheImage", true,
     [](Bytes &Image, const auto &Layout) {
       // A TE header has no image size, so the size follows from the last section. At 0x200 with
       // 0x10 bytes it ends the image at RVA 0x210, before the end of the headers.
       SetSection(Image, Layout, 3, offsetof(IMAGE_SECTION_HEADER, VirtualAddress), 0x200);
       SetSection(Image, Layout, 3, offsetof(IMAGE_SECTION_HEADER, VirtualSize), 0x10);
       SetSection(Image, Layout, 3, offsetof(IMAGE_SECTION_HEADER, SizeOfRawData), 0);
     },
     NoRecordEdit, EFI_LOAD_ERROR, 8},
};

class LoadRefusals : public ::testing::TestWithParam<RefusalCase> {
protected:
  RecordingConduit Conduit;
};

// Goes through the two loader calls by hand instead of using LoadImage, because the record has to
// be edited between them.
TEST_P(LoadRefusals, GiveTheirStatusAndCode) {
  const RefusalCase &Case = GetParam();
  ImageSpec Spec;
  Spec.Name = "Halvard";
  Spec.Te = Case.Te;
  WrittenImage Written = BuildImage(Spec);
  Case.EditFile(Written.Bytes, Written.Layout);
  ImageFile File(Written.Bytes);
  IMAGE_LOAD_RECORD Record = File.Record();
  ASSERT_EQ(Halvard::GetImageInfo(&Record), EFI_SUCCESS);
  // Sized from the record before EditRecord changes it, so the pages fit the real image even in
  // the row that lowers ImageSize.
  ImagePages Pages(Record.ImageSize, Record.SectionAlignment);
  Record.LoadAddress = Pages.Address();
  Case.EditRecord(Record);
  EXPECT_EQ(Halvard::LoadImageSections(&Record), Case.Status);
  EXPECT_EQ(Record.ErrorCode, Case.ErrorCode);
}

INSTANTIATE_TEST_SUITE_P(Images, LoadRefusals, ::testing::ValuesIn(REFUSAL_CASES),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Without relocations an image can run only where it was linked. The pages are therefore allocated
// first and the image is then linked for their address.
TEST_F(LoadImageSections, UnrelocatableImageLoadsAtItsLinkAddress) {
  ImagePages Pages(0x5000, 0x1000);
  ImageSpec Spec;
  Spec.Name = "Halvard";
  Spec.LinkBase = Pages.Address();
  // A runtime driver without relocations is refused wherever it is loaded, so the subsystem is
  // changed here too.
  Spec.Subsystem = IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
  WrittenImage Written = BuildImage(Spec);
  StripRelocations(Written.Bytes, Written.Layout);
  ImageFile File(Written.Bytes);
  IMAGE_LOAD_RECORD Record;
  // LoadImage would allocate pages of its own at another address.
  ASSERT_EQ(LoadImageInto(File, Pages, &Record), EFI_SUCCESS);
  std::string Name;
  EXPECT_TRUE(
      ImageTools::CheckImageDescriptor(Pages.Bytes() + 0x1000, Pages.Address() + 0x1000, &Name));
  EXPECT_GT(Conduit.CallCount(), 0u);
}

// A resource directory in .rdata's spare room: a root with one named
// entry, a subdirectory with one id entry, and the data entry.
struct ResourceTree {
  static constexpr uint32_t Rva = 0x2400; // inside .rdata's file data
  static constexpr uint32_t DataRva = 0x2800;
  // The size given in the data directory, kept apart from the size of Tree so that a case can
  // claim more or less than is there.
  uint32_t Size = 0x60;
  Bytes Tree = Bytes(0x60, 0);

  // Lays out the root at 0x00 with its entry at 0x10, the name at 0x18, the subdirectory at 0x20
  // with its entry at 0x30, and the data entry at 0x40. Offsets inside the tree count from its
  // start, with the top bit marking a string or a subdirectory; only the data entry holds an RVA.
  ResourceTree() {
    SetDirectory(0x00, 1, 0);
    Set<IMAGE_RESOURCE_DIRECTORY_ENTRY>(
        Tree, 0x10,
        {IMAGE_RESOURCE_NAME_IS_STRING | 0x18, IMAGE_RESOURCE_DATA_IS_DIRECTORY | 0x20});
    SetName(0x18, u"HII");
    SetDirectory(0x20, 0, 1);
    Set<IMAGE_RESOURCE_DIRECTORY_ENTRY>(Tree, 0x30, {1, 0x40});
    Set<IMAGE_RESOURCE_DATA_ENTRY>(Tree, 0x40, {DataRva, 0x100, 0, 0});
  }
  // Replaces the whole 16-byte header but not the entries behind it, so a case can change the
  // counts alone.
  void SetDirectory(size_t At, uint16_t Named, uint16_t Ids) {
    IMAGE_RESOURCE_DIRECTORY Directory = {};
    Directory.NumberOfNamedEntries = Named;
    Directory.NumberOfIdEntries = Ids;
    Set(Tree, At, Directory);
  }
  // Resource names carry a 16-bit length and no terminator: the array's fourth element, the
  // closing zero, is left out, and 6 bytes follow the count of 3.
  void SetName(size_t At, const char16_t (&Name)[4]) {
    Set<uint16_t>(Tree, At, 3);
    std::memcpy(Tree.data() + At + 2, Name, 6);
  }
  // Copies the tree as it stands, so a case's edits must be made before this call.
  void Install(WrittenImage &Written) const {
    std::copy(Tree.begin(), Tree.end(), Written.Bytes.begin() + Rva);
    Set<IMAGE_DATA_DIRECTORY>(Written.Bytes, Pe::Directory(IMAGE_DIRECTORY_ENTRY_RESOURCE),
                              {Rva, Size});
    // .rdata's virtual size covers the tree and its data.
    SetSection(Written.Bytes, Written.Layout, 1, offsetof(IMAGE_SECTION_HEADER, VirtualSize),
               0x1000);
  }
};

struct ResourceCase {
  const char *Name;
  std::function<void(ResourceTree &)> Edit;
  EFI_STATUS Status;
  UINT32 ErrorCode;
  uint32_t FoundRva; // 0: HiiResource stays 0
};

class HiiResources : public ::testing::TestWithParam<ResourceCase> {
protected:
  RecordingConduit Conduit;
};

// HiiResource is the run address of the data itself, not of the data entry that describes it.
TEST_P(HiiResources, AreFoundInsideTheirDirectory) {
  const ResourceCase &Case = GetParam();
  ImageSpec Spec;
  Spec.Name = "Ostrel";
  WrittenImage Written = BuildImage(Spec);
  ResourceTree Tree;
  Case.Edit(Tree);
  Tree.Install(Written);
  ImageFile File(Written.Bytes);
  LoadOutcome Loaded = LoadImage(File);
  EXPECT_EQ(Loaded.Status, Case.Status);
  EXPECT_EQ(Loaded.Record.ErrorCode, Case.ErrorCode);
  if (Case.Status == EFI_SUCCESS) {
    EXPECT_EQ(Loaded.Record.HiiResource,
              Case.FoundRva != 0 ? Loaded.Pages->Address() + Case.FoundRva : 0u);
  }
}

// Offsets are checked against the directory's 0x60 bytes. Counts of 1 and 11 give 12 entries,
// which need 0x10 + 12 * 8 = 0x70 bytes; a data entry at 0x58 has 8 of its 16 bytes inside. The
// last row's size reaches from 0x2400 to 0x5400, past the image. A missing directory or another
// name is no error and leaves HiiResource at 0.
INSTANTIATE_TEST_SUITE_P(
    Trees, HiiResources,
    ::testing::Values(
        ResourceCase{"ThroughOneSubdirectory", [](ResourceTree &) {}, EFI_SUCCESS, 0,
                     ResourceTree::DataRva},
        ResourceCase{"DataEntryAtTheRoot",
                     [](ResourceTree &T) {
                       // The root entry loses its directory flag and points straight at the data
                       // entry, so the walk ends one level sooner.
                       Set<IMAGE_RESOURCE_DIRECTORY_ENTRY>(
                           T.Tree, 0x10, {IMAGE_RESOURCE_NAME_IS_STRING | 0x18, 0x40});
                     },
                     EFI_SUCCESS, 0, ResourceTree::DataRva},
        ResourceCase{"OtherName", [](ResourceTree &T) { T.SetName(0x18, u"HIJ"); }, EFI_SUCCESS, 0,
                     0},
        ResourceCase{"NoDirectory", [](ResourceTree &T) { T.Size = 0; }, EFI_SUCCESS, 0, 0},
        ResourceCase{"MoreEntriesThanItsSize", [](ResourceTree &T) { T.SetDirectory(0x00, 1, 11); },
                     EFI_UNSUPPORTED, 11, 0},
        ResourceCase{"NameOutsideTheDirectory",
                     [](ResourceTree &T) {
                       // One byte is left at 0x5F, too few for even the 16-bit length.
                       Set<uint32_t>(T.Tree, 0x10, IMAGE_RESOURCE_NAME_IS_STRING | 0x5F);
                     },
                     EFI_UNSUPPORTED, 11, 0},
        ResourceCase{"SubdirectoryOutsideTheDirectory",
                     [](ResourceTree &T) {
                       // 0x14 is the offset word of the root's entry. A directory header takes 16
                       // bytes, and at 0x58 only 8 remain.
                       Set<uint32_t>(T.Tree, 0x14, IMAGE_RESOURCE_DATA_IS_DIRECTORY | 0x58);
                     },
                     EFI_UNSUPPORTED, 11, 0},
        ResourceCase{"EmptySubdirectory", [](ResourceTree &T) { T.SetDirectory(0x20, 0, 0); },
                     EFI_UNSUPPORTED, 11, 0},
        ResourceCase{"ThreeLevelsOfSubdirectories",
                     [](ResourceTree &T) {
                       // The subdirectory's entry points back at its own directory, so only a
                       // limit on depth ends the walk.
                       Set<uint32_t>(T.Tree, 0x34, IMAGE_RESOURCE_DATA_IS_DIRECTORY | 0x20);
                     },
                     EFI_UNSUPPORTED, 11, 0},
        ResourceCase{"DataEntryOutsideTheDirectory",
                     [](ResourceTree &T) { Set<uint32_t>(T.Tree, 0x34, 0x58); }, EFI_UNSUPPORTED,
                     11, 0},
        // The data itself is only pointed at: an address outside the image
        // translates to none, and the image still loads.
        ResourceCase{"DataOutsideTheImage",
                     [](ResourceTree &T) {
                       Set<IMAGE_RESOURCE_DATA_ENTRY>(T.Tree, 0x40, {0x5000, 0x10, 0, 0});
                     },
                     EFI_SUCCESS, 0, 0},
        ResourceCase{"DataRunningPastTheImage",
                     [](ResourceTree &T) {
                       // 0x4F00 + 0x200 runs to 0x5100, but only the start is translated, and that
                       // lies inside the image.
                       Set<IMAGE_RESOURCE_DATA_ENTRY>(T.Tree, 0x40, {0x4F00, 0x200, 0, 0});
                     },
                     EFI_SUCCESS, 0, 0x4F00},
        ResourceCase{"DirectoryReachingPastTheImage", [](ResourceTree &T) { T.Size = 0x3000; },
                     EFI_UNSUPPORTED, 11, 0}),
    [](const auto &Info) { return std::string(Info.param.Name); });

} // namespace
