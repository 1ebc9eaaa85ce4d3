#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <optional>
#include <span>

#include "Depex.h"
#include "FfsWriter.h"
#include "HostError.h"
#include "PiFirmwareVolume.h"
#include "VolumeReader.h"
#include "VolumeWriter.h"

using namespace VolumeTools;
using namespace HostText;

namespace {

// Reads a little-endian number of up to 8 bytes; the bytes 48 00 (hex) give 72. A read past the
// end throws through at() instead of returning rubbish.
uint64_t Le(const std::vector<uint8_t> &Bytes, size_t Offset, size_t Width) {
  uint64_t Value = 0;
  for (size_t Index = 0; Index < Width; ++Index)
    Value |= uint64_t(Bytes.at(Offset + Index)) << 8 * Index;
  return Value;
}

// Because 7 is odd, the bytes run through all 256 values before they repeat, so data shifted by a
// few bytes does not compare equal. The seed tells the contents of different files apart.
std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed) {
  std::vector<uint8_t> Bytes(Size);
  for (size_t Index = 0; Index < Size; ++Index)
    Bytes[Index] = static_cast<uint8_t>(Seed + Index * 7);
  return Bytes;
}

// The GUIDs differ in their last byte alone, so files in one volume need different values of Last.
EFI_GUID FileGuid(uint8_t Last) {
  EFI_GUID Guid = ParseGuid("6F1D4A62-3C5E-4B7A-9E21-0D8C5B7A4F00");
  Guid.Data4[7] = Last;
  return Guid;
}

// Id serves twice, as the last byte of the file's GUID and as the seed of its image. The
// dependency expression comes ahead of the image.
FileSpec Driver(uint8_t Id, const std::string &Name, const std::string &Depex, size_t ImageSize) {
  return {FileGuid(Id),
          EFI_FV_FILETYPE_MM_STANDALONE,
          {DepexSection(EncodeDepex(Depex)), Pe32Section(Pattern(ImageSize, Id)),
           UserInterfaceSection(Name)}};
}

// The core's view of a volume, walked the way its dispatcher walks it: files
// from the end of the headers, 8-byte aligned, by the highest bit of the
// (inverted) state, stopping at a bad header checksum.
struct CoreFile {
  // Offset is where the file header starts, and Size includes that header, so the contents begin
  // at Offset + HeaderSize and end at Offset + Size.
  size_t Offset, HeaderSize, Size;
  uint8_t Type;
};

std::vector<CoreFile> CoreWalk(const std::vector<uint8_t> &Fv) {
  // With this attribute bit set, erased flash reads as ones, and file states are stored inverted.
  bool Polarity = Le(Fv, 0x2C, 4) & 0x800;
  uint64_t Length = Le(Fv, 0x20, 8);
  // A nonzero word at 0x34 locates an extension header, whose own size is at its byte 16; files
  // then start behind it. Otherwise they start at the header length from 0x30. An extension header
  // of 20 bytes at 72 ends at 92, which is rounded up to 96.
  size_t Offset =
      Le(Fv, 0x34, 2) ? Le(Fv, 0x34, 2) + Le(Fv, Le(Fv, 0x34, 2) + 16, 4) : Le(Fv, 0x30, 2);
  std::vector<CoreFile> Files;
  // The loop header has no step: each path through the body either advances Offset or leaves the
  // loop. Stopping 24 bytes before the end keeps the smallest file header inside the volume.
  for (Offset = (Offset + 7) & ~size_t(7); Offset < Length - 24;) {
    uint8_t State = Polarity ? uint8_t(~Fv[Offset + 0x17]) : Fv[Offset + 0x17];
    // Stays 0 when no state bit is set, as in erased space, and the walk then ends at the test for
    // 0x04 and 0x08.
    uint8_t High = 0;
    for (int Bit = 7; Bit >= 0; --Bit)
      if (State & 1 << Bit) {
        High = uint8_t(1 << Bit);
        break;
      }
    // A large file has 8 more header bytes, and its size is read from there instead of from the
    // 3-byte field.
    bool Large = Fv[Offset + 0x13] & 0x01;
    size_t HeaderSize = Large ? 32 : 24;
    size_t Size = Large ? Le(Fv, Offset + 0x18, 4) : Le(Fv, Offset + 0x14, 3);
    // In this state the size field is not used; the walk steps over the header alone. Both header
    // sizes are multiples of 8, so the alignment holds.
    if (High == 0x20) {
      Offset += HeaderSize;
      continue;
    }
    // A deleted file still has a usable size, so the walk passes over the whole of it.
    if (High == 0x10) {
      Offset = (Offset + Size + 7) & ~size_t(7);
      continue;
    }
    if (High != 0x04 && High != 0x08)
      break;
    uint8_t Sum = 0;
    // The data checksum at 0x11 and the state at 0x17 are left out, so the header sum stays zero
    // when either of them changes. The other header bytes, including the checksum byte itself,
    // must add up to 0 modulo 256.
    for (size_t Index = 0; Index < HeaderSize; ++Index)
      if (Index != 0x11 && Index != 0x17)
        Sum = uint8_t(Sum + Fv[Offset + Index]);
    if (Sum != 0)
      break;
    Files.push_back({Offset, HeaderSize, Size, Fv[Offset + 0x12]});
    Offset = (Offset + Size + 7) & ~size_t(7);
  }
  return Files;
}

// The core's FindFileSection: offset of the first section of Type's data.
std::optional<size_t> CoreSection(const std::vector<uint8_t> &Fv, const CoreFile &File,
                                  uint8_t Type) {
  for (size_t Offset = File.Offset + File.HeaderSize; Offset < File.Offset + File.Size;) {
    // The value 0xFFFFFF is a marker, not a size: the real size then follows in the next four
    // bytes and the header grows from 4 to 8 bytes.
    size_t Size = Le(Fv, Offset, 3), Header = 4;
    if (Size == 0xFFFFFF)
      Size = Le(Fv, Offset + 4, 4), Header = 8;
    if (Fv[Offset + 3] == Type)
      return Offset + Header;
    // Section sizes do not include the filler behind them: a 6-byte section is followed by 2 bytes
    // before the next one starts.
    Offset = (Offset + Size + 3) & ~size_t(3);
  }
  return std::nullopt;
}

} // namespace

TEST(VolumeWriter, WritesFilesTheCoreAndTheReaderFindAgain) {
  VolumeSpec Spec;
  Spec.FvName = ParseGuid("3F8B2D64-A71C-4E59-9B36-0C5E8D1A7F42");
  Spec.Files = {
      {FileGuid(1),
       EFI_FV_FILETYPE_SECURITY_CORE,
       {Pe32Section(Pattern(5000, 1)), UserInterfaceSection("Halvard")}},
      Driver(2, "Quillon", "TRUE", 300),
      {FileGuid(3),
       EFI_FV_FILETYPE_MM,
       {TeSection(Pattern(77, 3)), DepexSection(EncodeDepex("FALSE"))}},
      {FileGuid(4), EFI_FV_FILETYPE_RAW, {}, Pattern(13, 4)},
  };
  std::vector<uint8_t> Fv = WriteVolume(Spec);

  // The header as the core reads it.
  EXPECT_EQ(Le(Fv, 0x28, 4), EFI_FVH_SIGNATURE);
  EXPECT_EQ(Le(Fv, 0x20, 8), Fv.size());
  EXPECT_EQ(Fv.size() % 0x1000, 0u);
  EXPECT_EQ(Le(Fv, 0x2C, 4) & EFI_FVB2_ERASE_POLARITY, EFI_FVB2_ERASE_POLARITY);
  EXPECT_EQ(Le(Fv, 0x30, 2), 72u);
  EXPECT_EQ(Le(Fv, 0x34, 2), 72u);
  EXPECT_EQ(Fv[0x37], 2);
  EXPECT_EQ(Le(Fv, 0x38, 4), Fv.size() / 0x1000);
  EXPECT_EQ(Le(Fv, 0x3C, 4), 0x1000u);
  EXPECT_EQ(Le(Fv, 0x40, 8), 0u);
  EXPECT_EQ(std::memcmp(&Fv[0x10], &EFI_FIRMWARE_FILE_SYSTEM2_GUID, 16), 0);
  uint16_t WordSum = 0;
  for (size_t Offset = 0; Offset < 72; Offset += 2)
    WordSum = uint16_t(WordSum + Le(Fv, Offset, 2));
  EXPECT_EQ(WordSum, 0);

  // Pad files come and go with the layout; the core skips nothing else.
  std::vector<CoreFile> Core = CoreWalk(Fv);
  std::erase_if(Core, [](const CoreFile &File) { return File.Type == EFI_FV_FILETYPE_FFS_PAD; });
  ASSERT_EQ(Core.size(), 4u);
  EXPECT_EQ(Core[0].Type, EFI_FV_FILETYPE_SECURITY_CORE);
  EXPECT_EQ(Core[1].Type, EFI_FV_FILETYPE_MM_STANDALONE);
  EXPECT_EQ(Core[2].Type, EFI_FV_FILETYPE_MM);
  EXPECT_EQ(Core[3].Type, EFI_FV_FILETYPE_RAW);
  std::optional<size_t> CoreImage = CoreSection(Fv, Core[0], EFI_SECTION_PE32);
  ASSERT_TRUE(CoreImage);
  EXPECT_EQ(*CoreImage % 0x1000, 0u);
  EXPECT_TRUE(std::equal(Fv.begin() + *CoreImage, Fv.begin() + *CoreImage + 5000,
                         Pattern(5000, 1).begin()));
  std::optional<size_t> Depex = CoreSection(Fv, Core[1], EFI_SECTION_MM_DEPEX);
  ASSERT_TRUE(Depex);
  EXPECT_EQ(Le(Fv, *Depex - 4, 3), 6u) << "TRUE END is a 6-byte section";
  EXPECT_EQ(Fv[*Depex], EFI_DEP_TRUE);

  ParsedVolume Read = ReadVolume(Fv);
  EXPECT_TRUE(Read.HeaderChecksumValid);
  ASSERT_TRUE(Read.FvName);
  EXPECT_TRUE(SameGuid(*Read.FvName, *Spec.FvName));
  std::vector<ParsedFile> Files = Read.Files;
  std::erase_if(Files, [](const ParsedFile &File) { return File.Type == EFI_FV_FILETYPE_FFS_PAD; });
  ASSERT_EQ(Files.size(), 4u);
  for (size_t Index = 0; Index < Files.size(); ++Index) {
    SCOPED_TRACE(Index);
    const ParsedFile &File = Files[Index];
    EXPECT_TRUE(SameGuid(File.Name, Spec.Files[Index].Name));
    EXPECT_EQ(File.Type, Spec.Files[Index].Type);
    EXPECT_EQ(File.StateByte, 0xF8);
    EXPECT_EQ(File.State, EFI_FILE_DATA_VALID);
    EXPECT_EQ(Fv[File.Offset + 0x11], FFS_FIXED_CHECKSUM);
    EXPECT_TRUE(File.HeaderChecksumValid);
    EXPECT_TRUE(File.DataChecksumValid);
    EXPECT_EQ(File.Offset % 8, 0u);
    std::vector<ParsedSection> Sections = File.Sections;
    std::erase_if(Sections,
                  [](const ParsedSection &Section) { return Section.Type == EFI_SECTION_RAW; });
    ASSERT_EQ(Sections.size(), Spec.Files[Index].Sections.size());
    for (size_t Each = 0; Each < Sections.size(); ++Each) {
      EXPECT_EQ(Sections[Each].Type, Spec.Files[Index].Sections[Each].Type);
      EXPECT_EQ(Sections[Each].Data, Spec.Files[Index].Sections[Each].Data);
      EXPECT_EQ(Sections[Each].Offset % 4, 0u);
    }
  }
  EXPECT_EQ(Files[0].Sections.back().Data,
            (std::vector<uint8_t>{'H', 0, 'a', 0, 'l', 0, 'v', 0, 'a', 0, 'r', 0, 'd', 0, 0, 0}));
  // The RAW file has no sections, only its body.
  EXPECT_EQ(Files[3].Size, 24u + 13u);
  EXPECT_TRUE(std::equal(Fv.begin() + Files[3].Offset + 24, Fv.begin() + Files[3].Offset + 37,
                         Pattern(13, 4).begin()));
  // Past the last file the volume is erased.
  size_t End = Files[3].Offset + Files[3].Size;
  EXPECT_TRUE(std::all_of(Fv.begin() + End, Fv.end(), [](uint8_t Byte) { return Byte == 0xFF; }));

  std::string Listing = PrintVolume(Read, {{"Quillon", FileGuid(2)}});
  EXPECT_NE(Listing.find("(Quillon) type MM_STANDALONE (0xE) state DATA_VALID"), std::string::npos)
      << Listing;
  EXPECT_NE(Listing.find("section MM_DEPEX (0x1C) size 0x6 at"), std::string::npos) << Listing;
  EXPECT_NE(Listing.find(": TRUE\n"), std::string::npos) << Listing;
  EXPECT_NE(Listing.find(": \"Halvard\""), std::string::npos) << Listing;
  EXPECT_NE(Listing.find("(4 KiB aligned)"), std::string::npos) << Listing;
  EXPECT_EQ(Listing.find("INVALID"), std::string::npos) << Listing;
  // What the describer says of an image's bytes ends its section's line.
  const std::vector<uint8_t> CoreBytes = Pattern(5000, 1);
  Listing = PrintVolume(Read, {}, [&](std::span<const uint8_t> Image) {
    return std::equal(Image.begin(), Image.end(), CoreBytes.begin(), CoreBytes.end())
               ? std::string("the core's image")
               : std::string("another image");
  });
  EXPECT_NE(Listing.find("(4 KiB aligned), the core's image\n"), std::string::npos) << Listing;
}

TEST(VolumeWriter, PlacesEveryImageOnAPageOfTheVolume) {
  // Different sizes before the images move them to every residue the layout
  // can meet: gaps too small for a pad file, large gaps, with and without
  // the extension header.
  for (bool Named : {false, true}) {
    // Steps of 3 bytes over a whole page meet every 8-byte residue.
    for (size_t Before = 0; Before < 4200; Before += 3) {
      SCOPED_TRACE(std::to_string(Before) + (Named ? " named" : ""));
      // Ends the sweep of 2800 layouts at the first bad one, so its trace is not buried under
      // repeats of the same failure.
      if (HasFailure())
        return;
      VolumeSpec Spec;
      if (Named)
        Spec.FvName = FileGuid(0x77);
      // The three images differ in what precedes them: a dependency expression, nothing, and in
      // the last case an image of one page plus one byte followed by a name.
      Spec.Files = {
          {FileGuid(1), EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, Pattern(Before, 9)}}},
          Driver(2, "Ferrow", "PUSH D326D041-BD31-4C01-B5A8-628BE87F0653", 100),
          {FileGuid(3),
           EFI_FV_FILETYPE_SECURITY_CORE,
           {TeSection(Pattern(4097, 3)), UserInterfaceSection("x"), Pe32Section(Pattern(10, 4))}}};
      std::vector<uint8_t> Fv = WriteVolume(Spec);
      ParsedVolume Read = ReadVolume(Fv);
      int Images = 0;
      for (const ParsedFile &File : Read.Files) {
        EXPECT_TRUE(File.HeaderChecksumValid);
        if (File.Type == EFI_FV_FILETYPE_FFS_PAD) {
          // Even the smallest pad file needs a full 24-byte header, so a gap narrower than that
          // cannot be filled by one.
          EXPECT_GE(File.Size, 24u);
          EXPECT_TRUE(std::all_of(Fv.begin() + File.Offset + 24,
                                  Fv.begin() + File.Offset + File.Size,
                                  [](uint8_t Byte) { return Byte == 0xFF; }));
        }
        for (const ParsedSection &Section : File.Sections)
          if (IsImageSection(Section.Type)) {
            ++Images;
            // A section header is 4 or 8 bytes long, so an aligned image means that the section
            // itself starts just before the page boundary.
            EXPECT_EQ((Section.Offset + Section.HeaderSize) % IMAGE_ALIGNMENT, 0u)
                << PrintVolume(Read);
          }
      }
      // Without this count the alignment check would pass on a volume in which the reader found no
      // image.
      EXPECT_EQ(Images, 3);
      // The core still finds the drivers behind the pad files.
      std::vector<CoreFile> Core = CoreWalk(Fv);
      EXPECT_EQ(std::count_if(Core.begin(), Core.end(),
                              [](const CoreFile &File) { return File.Type != 0xF0; }),
                3);
    }
  }
}

TEST(VolumeWriter, WritesStatesChecksumsAndPolarityAsAsked) {
  FileSpec Deleted{FileGuid(1), EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, Pattern(9, 1)}}};
  // The deleted bit is added to the bits already there: 0x07 becomes 0x17, which is stored
  // inverted as 0xE8.
  Deleted.State |= EFI_FILE_DELETED;
  FileSpec Summed{FileGuid(2), EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, Pattern(33, 2)}}};
  Summed.DataChecksum = true;

  VolumeSpec Spec;
  Spec.Files = {Deleted, Summed};
  std::vector<uint8_t> Fv = WriteVolume(Spec);
  ParsedVolume Read = ReadVolume(Fv);
  // Neither file holds an image, so no pad file is needed and the indexes below match the order in
  // Spec.
  ASSERT_EQ(Read.Files.size(), 2u);
  EXPECT_EQ(Read.Files[0].StateByte, 0xE8);
  EXPECT_EQ(Read.Files[0].State, EFI_FILE_DELETED);
  EXPECT_EQ(Read.Files[1].Attributes, FFS_ATTRIB_CHECKSUM);
  EXPECT_TRUE(Read.Files[1].DataChecksumValid);
  const ParsedFile &File = Read.Files[1];
  // The start value is a uint8_t, which makes std::accumulate keep its running sum in 8 bits.
  // Checksum byte and body together must wrap to 0.
  uint8_t Sum = std::accumulate(Fv.begin() + File.Offset + 24, Fv.begin() + File.Offset + File.Size,
                                Fv[File.Offset + 0x11]);
  EXPECT_EQ(Sum, 0);
  // The core steps over the deleted file.
  std::vector<CoreFile> Core = CoreWalk(Fv);
  ASSERT_EQ(Core.size(), 1u);
  EXPECT_EQ(Core[0].Offset, File.Offset);

  // A flipped data byte or header byte shows in the checksums.
  std::vector<uint8_t> Broken = Fv;
  Broken[File.Offset + File.Size - 1] ^= 1;
  // Changes the attribute byte but leaves bit 0 alone, since that bit would turn the file into a
  // large one and move its contents.
  Broken[Read.Files[0].Offset + 0x13] ^= 0x08;
  ParsedVolume Bad = ReadVolume(Broken);
  EXPECT_FALSE(Bad.Files[0].HeaderChecksumValid);
  EXPECT_FALSE(Bad.Files[1].DataChecksumValid);
  EXPECT_NE(PrintVolume(Bad).find("INVALID"), std::string::npos);

  // With erased bits at zero nothing is inverted: the state is stored as plain 0x07 and free space
  // is 0x00.
  Spec.ErasePolarity = false;
  Spec.Files = {Summed};
  std::vector<uint8_t> Zero = WriteVolume(Spec);
  EXPECT_EQ(Le(Zero, 0x2C, 4) & EFI_FVB2_ERASE_POLARITY, 0u);
  ParsedVolume ZeroRead = ReadVolume(Zero);
  ASSERT_EQ(ZeroRead.Files.size(), 1u);
  EXPECT_EQ(ZeroRead.Files[0].StateByte, 0x07);
  EXPECT_EQ(ZeroRead.Files[0].State, EFI_FILE_DATA_VALID);
  EXPECT_EQ(Zero.back(), 0x00);
  EXPECT_EQ(CoreWalk(Zero).size(), 1u);
}

TEST(VolumeWriter, UsesLargeHeadersExactlyPastTheir24BitLimits) {
  struct Case {
    size_t RawData;
    bool LargeSection, LargeFile;
  };
  // File = 24 (header) + 4 (section header) + data until the section reaches
  // 0xFFFFFF, which its size field cannot hold.
  const Case Cases[] = {
      {0xFFFFFF - 4 - 1, false, true},   // the section still fits its field, the file does not
      {0xFFFFFF - 4 - 24, false, false}, // the file is exactly 0xFFFFFF
      {0xFFFFFF - 4, true, true}, // the section is exactly 0xFFFFFF: its field would be the marker
      {0x1000000, true, true},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.RawData);
    VolumeSpec Spec;
    Spec.Files = {
        {FileGuid(1), EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, Pattern(Each.RawData, 5)}}},
        Driver(2, "Pellin", "TRUE", 64)};
    std::vector<uint8_t> Fv = WriteVolume(Spec);
    ParsedVolume Read = ReadVolume(Fv);
    // A pad file may come between the two in order to align the driver's image, so there can be
    // more than two.
    ASSERT_GE(Read.Files.size(), 2u);
    const ParsedFile &Big = Read.Files[0];
    size_t SectionBytes = (Each.LargeSection ? 8 : 4) + Each.RawData;
    EXPECT_EQ(Big.HeaderSize, Each.LargeFile ? 32u : 24u);
    EXPECT_EQ(Big.Size, Big.HeaderSize + SectionBytes);
    EXPECT_EQ(Big.Attributes & FFS_ATTRIB_LARGE_FILE, Each.LargeFile ? FFS_ATTRIB_LARGE_FILE : 0);
    EXPECT_TRUE(Big.HeaderChecksumValid);
    if (Each.LargeFile) {
      // A large file's 3-byte size is zero, and the total size, including the 32-byte header, is
      // at 0x18.
      EXPECT_EQ(Le(Fv, Big.Offset + 0x14, 3), 0u);
      EXPECT_EQ(Le(Fv, Big.Offset + 0x18, 4), Big.Size);
    }
    ASSERT_EQ(Big.Sections.size(), 1u);
    EXPECT_EQ(Big.Sections[0].HeaderSize, Each.LargeSection ? 8u : 4u);
    EXPECT_EQ(Le(Fv, Big.Sections[0].Offset, 3), Each.LargeSection ? 0xFFFFFFu : SectionBytes);
    EXPECT_EQ(Big.Sections[0].Data.size(), Each.RawData);
    // Large files exist only in the second of these formats, so one of them changes the GUID of
    // the whole volume.
    EXPECT_EQ(std::memcmp(&Fv[0x10],
                          Each.LargeFile ? &EFI_FIRMWARE_FILE_SYSTEM3_GUID
                                         : &EFI_FIRMWARE_FILE_SYSTEM2_GUID,
                          16),
              0);
    // The driver behind it is still found, its image still aligned.
    std::vector<CoreFile> Core = CoreWalk(Fv);
    auto Driven = std::find_if(Core.begin(), Core.end(),
                               [](const CoreFile &File) { return File.Type == 0x0E; });
    ASSERT_NE(Driven, Core.end());
    std::optional<size_t> Image = CoreSection(Fv, *Driven, EFI_SECTION_PE32);
    ASSERT_TRUE(Image);
    EXPECT_EQ(*Image % 0x1000, 0u);
  }
}

TEST(VolumeWriter, RefusesWhatCannotBeBuilt) {
  VolumeSpec TooSmall;
  TooSmall.Size = 0x1000;
  TooSmall.Files = {
      {FileGuid(1), EFI_FV_FILETYPE_FREEFORM, {{EFI_SECTION_RAW, Pattern(0x1000, 1)}}}};
  EXPECT_THROW(WriteVolume(TooSmall), Host::Error);
  VolumeSpec OddBlocks;
  OddBlocks.BlockSize = 0x300;
  EXPECT_THROW(WriteVolume(OddBlocks), Host::Error);
  VolumeSpec SectionsInRaw;
  SectionsInRaw.Files = {{FileGuid(1), EFI_FV_FILETYPE_RAW, {{EFI_SECTION_RAW, {}}}}};
  EXPECT_THROW(WriteVolume(SectionsInRaw), Host::Error);
  EXPECT_THROW(UserInterfaceSection("Ost\nrel"), Host::Error);
}

TEST(VolumeReader, RefusesVolumesThatDoNotParse) {
  VolumeSpec Spec;
  Spec.Files = {Driver(1, "Ostrel", "TRUE", 50)};
  const std::vector<uint8_t> Good = WriteVolume(Spec);
  const ParsedVolume Read = ReadVolume(Good);
  const ParsedFile &Driven =
      *std::find_if(Read.Files.begin(), Read.Files.end(),
                    [](const ParsedFile &File) { return File.Type == 0x0E; });
  const size_t FileAt = Driven.Offset, SectionAt = Driven.Sections[0].Offset;

  struct Case {
    const char *Expected;
    std::function<void(std::vector<uint8_t> &)> Damage;
  };
  const Case Cases[] = {
      {"too short", [](auto &Fv) { Fv.resize(40); }},
      {"no _FVH signature", [](auto &Fv) { Fv[0x28] = 'X'; }},
      {"larger than the", [](auto &Fv) { Fv.resize(Fv.size() - 8); }},
      {"header length", [](auto &Fv) { Fv[0x30] = 0x10; }},
      {"reaches past the volume's end", [&](auto &Fv) { Fv[FileAt + 0x16] = 0x7F; }},
      {"smaller than its header", [&](auto &Fv) { Fv[FileAt + 0x14] = 8, Fv[FileAt + 0x15] = 0; }},
      {"section at", [&](auto &Fv) { Fv[SectionAt] = 2; }},
      {"reaches past the file's end", [&](auto &Fv) { Fv[SectionAt + 1] = 0x40; }},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.Expected);
    std::vector<uint8_t> Fv = Good;
    Each.Damage(Fv);
    try {
      ReadVolume(Fv);
      ADD_FAILURE() << "accepted";
    } catch (const Host::Error &Error) {
      EXPECT_NE(std::string(Error.what()).find(Each.Expected), std::string::npos) << Error.what();
    }
  }
}
