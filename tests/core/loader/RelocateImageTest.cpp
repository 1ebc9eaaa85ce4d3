// Relocation of images in place (as the core relocates itself): every
// relocation type, the Thumb-2 MOVW/MOVT pair, bad relocation data, the
// fixup log, and images that need no relocation.
#include <gtest/gtest.h>

#include <functional>

#include "tests/core/loader/LoaderTestSupport.h"
#include "tests/support/TestConduit.h"

namespace {

using namespace LoaderTest;
using ImageTools::BuildImage;
using ImageTools::ImageSpec;
using ImageTools::WrittenImage;

// Writer images keep one relocation block per page: .text's at 0x4000 holds
// HIGHLOW 0x1018, MOV32 0x101C, MOV32 0x1024 and an ABSOLUTE pad; .data's at
// 0x4010 holds HIGHLOW 0x3000 and 0x3004.
constexpr size_t TEXT_BLOCK = 0x4000;
// The block starts with an 8-byte header, followed by 2-byte entries; the fourth entry is the pad,
// at 0x400E. Tests overwrite it to add a relocation without changing the block's size.
constexpr size_t TEXT_PAD_ENTRY = TEXT_BLOCK + 8 + 3 * 2;
// The .text block takes 8 + 4 * 2 = 16 bytes. This one takes 8 + 2 * 2 = 12, so the blocks end at
// 0x401C and the directory is 0x1C bytes long.
constexpr size_t DATA_BLOCK = 0x4010;
// The word at offset 24 holds the descriptor's own address and the MOVW/MOVT pair at offset 28
// loads it, so both have a known value after relocation.
constexpr uint32_t DESCRIPTOR = 0x1000;
constexpr uint32_t NAME_TAIL = DESCRIPTOR + 16; // Name[8..15], zero for short names

// The type goes into the top four bits and the offset within the page into the low twelve. The
// page itself comes from the block header: HIGHLOW (3) at 0x3004 gives 0x3004, and at 0x900 gives
// 0x3900.
uint16_t Entry(uint16_t Type, uint32_t Rva) {
  return static_cast<uint16_t>((Type << 12) | (Rva & 0xFFF));
}

// The pages keep their address for the whole test, so link addresses can be chosen relative to it.
// The conduit takes the permission requests that RelocateImage makes at its end.
class RelocateImage : public ::testing::Test {
protected:
  RecordingConduit Conduit;
  InPlaceImage Image;

  // A writer image linked at LinkOffset from where it will run.
  WrittenImage Linked(int64_t LinkOffset) {
    ImageSpec Spec;
    Spec.Name = "Halvard";
    // The offset is link address minus run address, so values move by its negative. The cast wraps
    // modulo 2^32, which lets large offsets of either sign work.
    Spec.LinkBase = static_cast<uint32_t>(Image.Address() + LinkOffset);
    return BuildImage(Spec);
  }

  // The file is laid out as it runs, so an RVA is also an offset into the pages. This read has no
  // bounds check; Rva must lie inside the image.
  uint32_t Word(uint32_t Rva) const { return Get<uint32_t>(Image.Bytes(), Rva); }
  uint32_t Mov32(uint32_t Rva) const {
    uint32_t Value = 0;
    // A fatal assertion cannot be used in a function that returns a value, so a failed decode is
    // recorded and the test goes on.
    EXPECT_TRUE(ImageTools::DecodeMovwMovt(Image.Bytes() + Rva, &Value));
    return Value;
  }
};

TEST_F(RelocateImage, MovesEveryAddressByTheDistanceFromItsLinkAddress) {
  // Moves by whole 64 KiB steps both ways, and by every page step below 64 KiB
  // both ways, so that some MOVW halves carry into (or borrow from) their MOVT.
  std::vector<int64_t> LinkOffsets = {-0x30000, 0x250000};
  for (int64_t Pages = 1; Pages < 16; Pages++) {
    LinkOffsets.push_back(Pages * 0x1000);
    LinkOffsets.push_back(-Pages * 0x1000);
  }
  bool SawCarry = false;
  for (int64_t LinkOffset : LinkOffsets) {
    SCOPED_TRACE(LinkOffset);
    const WrittenImage Written = Linked(LinkOffset);
    // Each round copies the file again, which undoes the previous relocation and fills the record
    // anew.
    ASSERT_EQ(Image.Place(Written.Bytes), EFI_SUCCESS);
    ASSERT_EQ(Halvard::RelocateImage(&Image.Record), EFI_SUCCESS);
    const uint32_t Run = Image.Address();
    // A downward move becomes a large unsigned number: LinkOffset 0x1000 gives 0xFFFFF000, and
    // adding that modulo 2^32 subtracts 0x1000.
    const uint32_t Adjust = static_cast<uint32_t>(-LinkOffset);
    for (const auto &Site : Written.Layout.Relocations) {
      if (Site.Type == IMAGE_REL_BASED_HIGHLOW) {
        EXPECT_EQ(Word(Site.Rva), Get<uint32_t>(Written.Bytes, Site.Rva) + Adjust);
        continue;
      }
      uint32_t Linked = 0;
      ASSERT_TRUE(ImageTools::DecodeMovwMovt(Written.Bytes.data() + Site.Rva, &Linked));
      EXPECT_EQ(Mov32(Site.Rva), Linked + Adjust);
      // The low halves carry when their sum passes 0xFFFF, as 0xF000 + 0x1000 does. Adding to the
      // two halves separately would lose that carry, so the test insists at the end that it
      // occurred.
      SawCarry |= (Linked & 0xFFFF) + (Adjust & 0xFFFF) > 0xFFFF;
      // A move by whole 64 KiB steps leaves the MOVW as it was.
      const bool MovwSame =
          std::memcmp(Image.Bytes() + Site.Rva, Written.Bytes.data() + Site.Rva, 4) == 0;
      EXPECT_EQ(MovwSame, LinkOffset % 0x10000 == 0);
    }
    // The loop compares values with their linked ones; these checks compare them with the real run
    // address.
    EXPECT_EQ(Word(DESCRIPTOR + 24), Run + DESCRIPTOR);
    EXPECT_EQ(Mov32(DESCRIPTOR + 28), Run + DESCRIPTOR);
    EXPECT_EQ(Word(Pe::Field(offsetof(IMAGE_OPTIONAL_HEADER32, ImageBase))), Run);
  }
  EXPECT_TRUE(SawCarry);
}

TEST_F(RelocateImage, RunsForTheTargetAddressWhenOneIsGiven) {
  const WrittenImage Written = Linked(0x100000);
  ASSERT_EQ(Image.Place(Written.Bytes), EFI_SUCCESS);
  // The bytes stay in these pages but are fixed up to run 0x40000 higher. With the link address at
  // 0x100000 above the pages, each value moves by -0xC0000.
  const uint32_t Target = Image.Address() + 0x40000;
  Image.Record.TargetAddress = Target;
  // The entry point is given relative to where the image lies now, and has to move by the same
  // 0x40000 as the target.
  Image.Record.EntryPoint = Image.Address() + Written.Layout.EntryPointRva;
  ASSERT_EQ(Halvard::RelocateImage(&Image.Record), EFI_SUCCESS);
  EXPECT_EQ(Word(DESCRIPTOR + 24), Target + DESCRIPTOR);
  EXPECT_EQ(Mov32(DESCRIPTOR + 28), Target + DESCRIPTOR);
  EXPECT_EQ(Image.Record.EntryPoint, Target + Written.Layout.EntryPointRva);
}

struct TypeCase {
  // The name becomes part of the test's name, so it has to be unique and made of letters and
  // digits.
  const char *Name;
  uint16_t Type;
  EFI_STATUS Status;
};

// The fixture already derives from Test, so the parameter comes from WithParamInterface;
// TestWithParam would add a second Test base.
class RelocationTypes : public RelocateImage, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(RelocationTypes, ChangeTheirWidthByTheirPartOfTheAdjust) {
  const TypeCase &Case = GetParam();
  // Both halves of the adjust are nonzero and different, 0x0012 and 0x3000, so HIGH and LOW cannot
  // be mistaken for each other.
  const int64_t LinkOffset = -0x123000; // the image runs above its link address
  WrittenImage Written = Linked(LinkOffset);
  // The pad entry of .text's block becomes the relocation under test, on the
  // zero bytes at the end of the descriptor's name.
  Set<uint16_t>(Written.Bytes, TEXT_PAD_ENTRY, Entry(Case.Type, NAME_TAIL));
  ASSERT_EQ(Image.Place(Written.Bytes), EFI_SUCCESS);
  EXPECT_EQ(Halvard::RelocateImage(&Image.Record), Case.Status);
  const uint64_t Adjust = static_cast<uint64_t>(-LinkOffset);
  uint64_t Value = 0;
  // The bytes were zero, so they now hold exactly what was added. Reading all eight also reveals a
  // 16-bit type that wrote more than its two bytes.
  std::memcpy(&Value, Image.Bytes() + NAME_TAIL, 8);
  switch (Case.Type) {
  case IMAGE_REL_BASED_HIGH:
    EXPECT_EQ(Value, (Adjust >> 16) & 0xFFFF);
    break;
  case IMAGE_REL_BASED_LOW:
    EXPECT_EQ(Value, Adjust & 0xFFFF);
    break;
  case IMAGE_REL_BASED_DIR64:
    EXPECT_EQ(Value, Adjust);
    break;
  case IMAGE_REL_BASED_ABSOLUTE:
    EXPECT_EQ(Value, 0u);
    EXPECT_EQ(Image.Record.ErrorCode, 0u);
    break;
  default:
    EXPECT_EQ(Value, 0u);
    EXPECT_EQ(Image.Record.ErrorCode, 9u);
    break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Types, RelocationTypes,
    ::testing::Values(TypeCase{"Absolute", IMAGE_REL_BASED_ABSOLUTE, EFI_SUCCESS},
                      TypeCase{"High", IMAGE_REL_BASED_HIGH, EFI_SUCCESS},
                      TypeCase{"Low", IMAGE_REL_BASED_LOW, EFI_SUCCESS},
                      TypeCase{"Dir64", IMAGE_REL_BASED_DIR64, EFI_SUCCESS},
                      TypeCase{"HighAdj", IMAGE_REL_BASED_HIGHADJ, EFI_UNSUPPORTED},
                      TypeCase{"Type5", 5, EFI_UNSUPPORTED}, TypeCase{"Type6", 6, EFI_UNSUPPORTED},
                      TypeCase{"Type8", 8, EFI_UNSUPPORTED}, TypeCase{"Type9", 9, EFI_UNSUPPORTED},
                      TypeCase{"Type11", 11, EFI_UNSUPPORTED},
                      TypeCase{"Type15", 15, EFI_UNSUPPORTED}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(RelocateImage, ReencodesEveryImmediateFieldOfAMovwMovtPair) {
  // Values that set imm4, i, imm3 and imm8 in both halves, moves that carry
  // and borrow across the halves or wrap around, and whole 64 KiB moves.
  const struct {
    // For example, 0x0000F800 + 0x1000 = 0x00010800 carries into the MOVT, and 0xFFFFF123 + 0x1000
    // wraps around to 0x00000123.
    uint32_t Value;
    // Each adjust is a multiple of 0x1000, which keeps the link address page-aligned like the
    // pages it is computed from.
    uint32_t Adjust;
  } Cases[] = {{0x0000F800, 0x1000},     {0x0FFFF7FF, 0x10000},    {0xFFFFF123, 0x1000},
               {0x08000800, 0x7F7FF000}, {0x87654321, 0xFFFFE000}, {0x5A5A5A5A, 0xA5A50000},
               {0x00000FFF, 0xFFFFF000}};
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Value);
    WrittenImage Written = Linked(-static_cast<int64_t>(Case.Adjust));
    // The pair fills the eight zero bytes of the name in the file, so it has to be written before
    // Place copies the file.
    ImageTools::EncodeMovwMovt(Written.Bytes.data() + NAME_TAIL, 7, Case.Value);
    Set<uint16_t>(Written.Bytes, TEXT_PAD_ENTRY, Entry(IMAGE_REL_BASED_THUMB_MOV32, NAME_TAIL));
    ASSERT_EQ(Image.Place(Written.Bytes), EFI_SUCCESS);
    ASSERT_EQ(Halvard::RelocateImage(&Image.Record), EFI_SUCCESS);
    uint32_t Value = 0;
    unsigned Register = 0;
    ASSERT_TRUE(ImageTools::DecodeMovwMovt(Image.Bytes() + NAME_TAIL, &Value, &Register));
    EXPECT_EQ(Value, Case.Value + Case.Adjust);
    // The destination register shares a halfword with imm3 and imm8, so rewriting the immediate
    // must leave its bits alone.
    EXPECT_EQ(Register, 7u);
    const bool MovwSame =
        std::memcmp(Image.Bytes() + NAME_TAIL, Written.Bytes.data() + NAME_TAIL, 4) == 0;
    EXPECT_EQ(MovwSame, (Case.Adjust & 0xFFFF) == 0);
  }
}

struct BadDataCase {
  const char *Name;
  std::function<void(Bytes &)> Edit;
};

// Only the directory entry in the header changes; the blocks stay where they are unless the caller
// moves them.
void SetRelocationDirectory(Bytes &Image, uint32_t Rva, uint32_t Size) {
  Set<IMAGE_DATA_DIRECTORY>(Image, Pe::Directory(IMAGE_DIRECTORY_ENTRY_BASERELOC), {Rva, Size});
}

// Most edits hit the second block, at 0x4010, behind a valid first one. Size 0 would not advance
// to another block, and 16 ends at 0x4020, past the directory end 0x401C. Size 0xFFFFFFFC wraps
// the end to 0x400C in 32 bits, which a plain comparison with the directory end would accept.
const BadDataCase BAD_DATA_CASES[] = {
    {"BlockSizeZero", [](Bytes &I) { Set<uint32_t>(I, DATA_BLOCK + 4, 0); }},
    {"BlockSmallerThanItsHeader", [](Bytes &I) { Set<uint32_t>(I, DATA_BLOCK + 4, 6); }},
    {"BlockPastTheDirectory", [](Bytes &I) { Set<uint32_t>(I, DATA_BLOCK + 4, 16); }},
    {"BlockEndWraps", [](Bytes &I) { Set<uint32_t>(I, DATA_BLOCK + 4, 0xFFFFFFFCu); }},
    {"BlockPageOutsideTheImage", [](Bytes &I) { Set<uint32_t>(I, DATA_BLOCK, 0x9000); }},
    {"TargetOutsideTheImage",
     [](Bytes &I) {
       // The page is inside the image, but 0x4800 + 0x900 = 0x5100 is not, so the target needs its
       // own check.
       Set<uint32_t>(I, DATA_BLOCK, 0x4800);
       Set<uint16_t>(I, DATA_BLOCK + 8, Entry(IMAGE_REL_BASED_HIGHLOW, 0x900));
     }},
    {"TargetStraddlingTheImageEnd",
     [](Bytes &I) {
       // The target starts inside at 0x4FFE, but its four bytes end at 0x5002.
       Set<uint32_t>(I, DATA_BLOCK, 0x4000);
       Set<uint16_t>(I, DATA_BLOCK + 8, Entry(IMAGE_REL_BASED_HIGHLOW, 0xFFE));
     }},
    {"MovwMovtStraddlingTheImageEnd",
     [](Bytes &I) {
       // The pair takes eight bytes from 0x4FFC to 0x5004. A check for four bytes would pass, as
       // those end exactly at 0x5000.
       Set<uint32_t>(I, DATA_BLOCK, 0x4000);
       Set<uint16_t>(I, DATA_BLOCK + 8, Entry(IMAGE_REL_BASED_THUMB_MOV32, 0xFFC));
     }},
    {"BlockHeaderCutByTheDirectoryEnd",
     [](Bytes &I) {
       // The blocks moved to the very end of the image, two bytes left over.
       std::copy_n(I.begin() + TEXT_BLOCK, 0x1C, I.begin() + 0x5000 - 0x1E);
       // The directory starts at 0x4FE2 and its blocks end at 0x4FFE. The two bytes left are too
       // few for another 8-byte block header.
       SetRelocationDirectory(I, 0x5000 - 0x1E, 0x1E);
     }},
    {"DirectoryPastTheImage", [](Bytes &I) { SetRelocationDirectory(I, 0x4000, 0x1001); }},
    {"DirectoryInNoImage", [](Bytes &I) { SetRelocationDirectory(I, 0x7000, 0x1C); }},
};

class BadRelocationData : public RelocateImage,
                          public ::testing::WithParamInterface<BadDataCase> {};

TEST_P(BadRelocationData, IsRefusedWithoutTouchingAnythingOutsideTheImage) {
  // The link address has to differ from the run address, or the blocks would not be read at all.
  WrittenImage Written = Linked(0x10000);
  GetParam().Edit(Written.Bytes);
  // GetImageInfo accepts these files, so the refusal has to come from RelocateImage.
  ASSERT_EQ(Image.Place(Written.Bytes), EFI_SUCCESS);
  EXPECT_EQ(Halvard::RelocateImage(&Image.Record), EFI_LOAD_ERROR);
  EXPECT_EQ(Image.Record.ErrorCode, 9u);
}

INSTANTIATE_TEST_SUITE_P(Blocks, BadRelocationData, ::testing::ValuesIn(BAD_DATA_CASES),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(RelocateImage, IgnoresAByteLeftAfterTheLastBlock) {
  WrittenImage Written = Linked(0x10000);
  // The blocks take 0x1C bytes, so one is left over. Unlike the two bytes in the bad data cases,
  // it is no error.
  SetRelocationDirectory(Written.Bytes, 0x4000, 0x1D);
  ASSERT_EQ(Image.Place(Written.Bytes), EFI_SUCCESS);
  EXPECT_EQ(Halvard::RelocateImage(&Image.Record), EFI_SUCCESS);
  // This is the last relocation of the last block, so its new value shows that the walk reached
  // the end.
  EXPECT_EQ(Word(0x3004), Image.Address() + DESCRIPTOR);
}

TEST_F(RelocateImage, AtItsLinkAddressChangesNothingButItsPermissions) {
  WrittenImage Written = Linked(0);
  // Blocks are not even looked at when nothing moves.
  Set<uint32_t>(Written.Bytes, DATA_BLOCK + 4, 0);
  ASSERT_EQ(Image.Place(Written.Bytes), EFI_SUCCESS);
  EXPECT_EQ(Halvard::RelocateImage(&Image.Record), EFI_SUCCESS);
  // The header's ImageBase already equals the run address, so even that field compares equal.
  EXPECT_EQ(0, std::memcmp(Image.Bytes(), Written.Bytes.data(), Written.Bytes.size()));
  EXPECT_EQ(Conduit.CallCount(), 8u); // 2 + 2 for .text, 2 for .rdata, 2 for .reloc

  // The directory itself is still checked.
  SetRelocationDirectory(Written.Bytes, 0x4000, 0x1001);
  ASSERT_EQ(Image.Place(Written.Bytes), EFI_SUCCESS);
  EXPECT_EQ(Halvard::RelocateImage(&Image.Record), EFI_LOAD_ERROR);
  EXPECT_EQ(Image.Record.ErrorCode, 9u);
}

TEST_F(RelocateImage, WithoutRelocationsOnlySetsPermissions) {
  WrittenImage Written = Linked(0x10000);
  ASSERT_EQ(Image.Place(Written.Bytes), EFI_SUCCESS);
  // The flag is set after Place, which fills the record. It takes effect even though the file
  // still has its blocks, and ImageBase keeps the link address too.
  Image.Record.RelocationsStripped = TRUE;
  EXPECT_EQ(Halvard::RelocateImage(&Image.Record), EFI_SUCCESS);
  EXPECT_EQ(0, std::memcmp(Image.Bytes(), Written.Bytes.data(), Written.Bytes.size()));
  EXPECT_EQ(Conduit.CallCount(), 8u);
}

TEST_F(RelocateImage, LogsEveryRelocatedValueAtItsAlignment) {
  WrittenImage Written = Linked(-0x20000);
  ASSERT_EQ(Image.Place(Written.Bytes), EFI_SUCCESS);
  alignas(8) uint8_t Log[112];
  // The fill value shows which bytes the log leaves alone: the gap at 4 before the first 8-byte
  // pair, and everything from 32 on.
  std::memset(Log, 0xEE, sizeof(Log));
  Image.Record.FixupLog = Log;
  Image.Record.FixupLogSize = sizeof(Log);
  ASSERT_EQ(Halvard::RelocateImage(&Image.Record), EFI_SUCCESS);
  // HIGHLOW 0x1018 at 0, the MOVW/MOVT pairs at 8 and 16, the .data words at 24 and 28.
  EXPECT_EQ(Get<uint32_t>(Log, 0), Word(0x1018));
  // The log holds values as they are after relocation, so it is compared with the pages and not
  // with the written file.
  EXPECT_EQ(0, std::memcmp(Log + 8, Image.Bytes() + 0x101C, 8));
  EXPECT_EQ(0, std::memcmp(Log + 16, Image.Bytes() + 0x1024, 8));
  EXPECT_EQ(Get<uint32_t>(Log, 24), Word(0x3000));
  EXPECT_EQ(Get<uint32_t>(Log, 28), Word(0x3004));
  EXPECT_EQ(Log[4], 0xEE);
  EXPECT_EQ(Log[32], 0xEE);

  // A log that cannot take every value is refused, never overrun.
  ASSERT_EQ(Image.Place(Written.Bytes), EFI_SUCCESS);
  Image.Record.FixupLog = Log;
  // The first word ends at 4 and the first pair at 16. The second pair would need the log to reach
  // 24, so 20 bytes are too few.
  Image.Record.FixupLogSize = 20;
  EXPECT_EQ(Halvard::RelocateImage(&Image.Record), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Image.Record.ErrorCode, 9u);
}

TEST_F(RelocateImage, RelocatesATeImageByItsStrippedLayout) {
  ImageSpec Spec;
  Spec.Name = "Halvard";
  Spec.Te = true;
  Spec.LinkBase = 0x40000000;
  const WrittenImage Written = BuildImage(Spec);
  // Stripping the headers moves the contents down by this amount, so the byte at an RVA lies at
  // that RVA minus TeAdjust in the file.
  const uint32_t TeAdjust = Written.Layout.TeAdjust;
  ASSERT_EQ(Image.Place(Written.Bytes), EFI_SUCCESS);
  EXPECT_EQ(Image.Record.LoadAddress, Image.Address());
  ASSERT_EQ(Halvard::RelocateImage(&Image.Record), EFI_SUCCESS);
  // This is where RVA 0 would be, below the start of the file. LoadAddress names the TE header
  // instead, so addresses in the image are based on RunBase.
  const uint32_t RunBase = Image.Address() - TeAdjust;
  EXPECT_EQ(Word(DESCRIPTOR + 24 - TeAdjust), RunBase + DESCRIPTOR);
  EXPECT_EQ(Mov32(DESCRIPTOR + 28 - TeAdjust), RunBase + DESCRIPTOR);
  EXPECT_EQ(Word(0x3000 - TeAdjust), RunBase + Written.Layout.NameStringRva);
  // The TE header's 64-bit ImageBase receives this lower base too, not the address where the file
  // starts.
  EXPECT_EQ(Get<uint64_t>(Image.Bytes(), offsetof(EFI_TE_IMAGE_HEADER, ImageBase)), RunBase);
}

} // namespace
