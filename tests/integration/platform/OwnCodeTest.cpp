// The images with their own code: theirs is the code that runs, and every
// address the loader relocates in them lands inside the image.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "EfiStatus.h"
#include "ImageDescriptorCheck.h"
#include "PartitionVolume.h"
#include "PeImage.h"
#include "tests/integration/platform/PlatformFixture.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ScratchDirectory.h"

namespace {

using namespace PlatformTest;
using Platform::HostPlatform;

// Checks the volume's driver images from two sides: by booting a platform and reading its boot
// records and trace, and by parsing the volume bytes without a boot. ImageInVolume supplies the
// expected facts, above all OwnCode, so the trace and listing tests hold for a volume of bound
// images as well as for images with their own code. The first test is the exception and skips on
// bound images. Boot outcomes are looked up through Returned, while the listing and relocation
// tests start no partition.
const char *const DRIVERS[] = {"Quillon", "Pellin", "Ferrow", "Ostrel"};

// The status the image Name's entry returned in this boot.
std::optional<uint32_t> Returned(const Platform::BootResult &Boot, const std::string &Name) {
  // Gives nullopt both for a name with no record and for an entry that never returned. An empty
  // optional equals no status, so comparing the result with EFI_SUCCESS fails in either case.
  for (const Platform::ImageRecord &Image : Boot.Images)
    if (Image.Name == Name && Image.Returned)
      return Image.Status;
  return std::nullopt;
}

TEST(OwnCodeTest, AChangedInstructionOfAnImagesCodeInTheVolumeChangesWhatItDoes) {
  std::vector<uint8_t> Volume = ReadFileBytes(PARTITION_VOLUME);
  const VolumeImage Quillon = ImageInVolume(Volume, "Quillon");
  if (!Quillon.OwnCode)
    GTEST_SKIP() << "this build's volume holds bound images: their code is the partition program's";
  {
    // The scope ends this platform before the second one boots: partition memory sits at a fixed
    // address, so two platforms cannot hold it at once in one process.
    HostPlatform Host(DefaultOptions());
    const Platform::BootResult Boot = Host.Boot();
    EXPECT_EQ(Returned(Boot, "Quillon"), EFI_SUCCESS);
  }
  // movs r0, #3; bx lr: the entry returns at once with a warning of its own.
  const uint8_t ReturnThree[] = {0x03, 0x20, 0x70, 0x47};
  // An RVA serves as an offset into the image's bytes here, which relies on the image being laid
  // out in the volume as it is in memory.
  std::memcpy(Volume.data() + Quillon.Offset + Quillon.EntryRva, ReturnThree, sizeof(ReturnThree));
  const ScratchDirectory Directory("own-code");
  Platform::PlatformOptions Options = DefaultOptions();
  Options.Volume = WriteFileBytes(Directory.Path() / "changed.fv", Volume).string();
  HostPlatform Host(Options);
  const Platform::BootResult Boot = Host.Boot();
  EXPECT_EQ(Returned(Boot, "Quillon"), 3u);
  // Only Quillon's code changed: the other drivers start as before.
  EXPECT_EQ(Returned(Boot, "Pellin"), EFI_SUCCESS);
}

TEST(OwnCodeTest, TheTraceSaysEachDriverWasStartedTheWayItsImageIs) {
  const std::vector<uint8_t> Volume = ReadFileBytes(PARTITION_VOLUME);
  std::ostringstream Trace;
  Platform::PlatformOptions Options = DefaultOptions();
  Options.Trace = &Trace;
  HostPlatform Host(Options);
  const Platform::BootResult Boot = Host.Boot();
  for (const char *Name : DRIVERS) {
    SCOPED_TRACE(Name);
    EXPECT_EQ(Returned(Boot, Name), EFI_SUCCESS);
    const std::string Way =
        ImageInVolume(Volume, Name).OwnCode ? "its own Thumb code" : "its native entry";
    // The load address may vary, so only its form of eight uppercase digits is matched. The
    // closing newline keeps a longer description from passing.
    const std::regex Started("starting " + std::string(Name) + " at 0x[0-9A-F]{8}: " + Way + "\n");
    EXPECT_TRUE(std::regex_search(Trace.str(), Started)) << Trace.str();
  }
}

TEST(OwnCodeTest, TheVolumesListingSaysWhichKindEachImageIs) {
  const std::vector<uint8_t> Volume = ReadFileBytes(PARTITION_VOLUME);
  const std::string Listing = PartitionAssembler::PrintPartitionVolume(Volume);
  for (const char *Name : DRIVERS) {
    SCOPED_TRACE(Name);
    const size_t File = Listing.find(std::string("(") + Name + ") type");
    ASSERT_NE(File, std::string::npos) << Listing;
    // Searching from the file's own heading finds the first PE32 section after it, not one of an
    // earlier driver.
    const size_t Image = Listing.find("section PE32", File);
    ASSERT_NE(Image, std::string::npos) << Listing;
    const std::string Line = Listing.substr(Image, Listing.find('\n', Image) - Image);
    EXPECT_TRUE(
        Line.ends_with(ImageInVolume(Volume, Name).OwnCode ? ", kind own code" : ", kind bound"))
        << Line;
  }
}

TEST(OwnCodeTest, EveryAddressTheLoaderRelocatesInAnImageLandsInsideIt) {
  const std::vector<uint8_t> Volume = ReadFileBytes(PARTITION_VOLUME);
  int OwnCode = 0;
  for (const char *Name : DRIVERS) {
    SCOPED_TRACE(Name);
    const VolumeImage Image = ImageInVolume(Volume, Name);
    OwnCode += Image.OwnCode ? 1 : 0;
    ASSERT_LE(Image.RelocationRva + Image.RelocationSize, Image.Bytes.size());
    int Sites = 0;
    for (uint32_t Block = Image.RelocationRva;
         Block + sizeof(IMAGE_BASE_RELOCATION) <= Image.RelocationRva + Image.RelocationSize;) {
      IMAGE_BASE_RELOCATION Header;
      std::memcpy(&Header, Image.Bytes.data() + Block, sizeof(Header));
      // The size counts the header too. A smaller value, such as 0, would keep the outer loop on
      // the same block forever.
      ASSERT_GE(Header.SizeOfBlock, sizeof(Header));
      for (uint32_t Entry = Block + sizeof(Header); Entry + 2 <= Block + Header.SizeOfBlock;
           Entry += 2) {
        uint16_t Word = 0;
        std::memcpy(&Word, Image.Bytes.data() + Entry, 2);
        // The top four bits are the type and the low twelve the offset in the block's page: 0x3010
        // in a block at 0x1000 is type 3 at RVA 0x1010.
        const uint16_t Type = Word >> 12;
        const uint32_t Rva = Header.VirtualAddress + (Word & 0xFFF);
        uint32_t Value = 0;
        // Absolute entries only pad a block and name no address to check.
        if (Type == IMAGE_REL_BASED_ABSOLUTE)
          continue;
        // Eight bytes cover a MOVW/MOVT pair, the longer of the two kinds of site; a HIGHLOW site
        // uses just four of them.
        ASSERT_LE(Rva + 8, Image.Bytes.size());
        if (Type == IMAGE_REL_BASED_HIGHLOW) {
          std::memcpy(&Value, Image.Bytes.data() + Rva, 4);
        } else {
          ASSERT_EQ(Type, IMAGE_REL_BASED_THUMB_MOV32) << "at RVA " << Rva;
          // The address is split between the immediates of two instructions, so it has to be
          // decoded, not copied.
          ASSERT_TRUE(ImageTools::DecodeMovwMovt(Image.Bytes.data() + Rva, &Value));
        }
        // Inside the image, or just past its end (the end of its last array).
        EXPECT_GE(Value, Image.ImageBase) << "at RVA " << Rva;
        EXPECT_LE(Value, Image.ImageBase + Image.SizeOfImage) << "at RVA " << Rva;
        ++Sites;
      }
      Block += Header.SizeOfBlock;
    }
    // Every image refers to itself at least through its descriptor.
    EXPECT_GE(Sites, 2);
  }
  // Puts the count in the test report, since the test passes with 0 as well.
  RecordProperty("own_code_images", OwnCode);
}

} // namespace
