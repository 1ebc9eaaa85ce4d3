// Seeds of the volume walk: volumes the volume tool writes, with drivers of
// PE32 and TE images whose dependency expressions hold at once, after
// another driver, before one, or never; files without sections and with a
// user-interface name; a volume nested in a file; both erase polarities.
#include <string>

#include "Depex.h"
#include "FfsWriter.h"
#include "GuidText.h"
#include "ImageWriter.h"
#include "VolumeWriter.h"
#include "fuzz/firmware_volume/VolumeDrivers.h"
#include "fuzz/support/Seeds.h"

namespace {

EFI_GUID FileGuid(uint32_t Number) {
  return {0x7E510000u + Number, 0x22C1, 0x4A9D, {0x8B, 0x05, 0x3D, 0x61, 0xE2, 0x90, 0x4C, 0x17}};
}

VolumeTools::FileSpec DriverFile(uint32_t Number, bool Te, const std::string &Depex) {
  ImageTools::ImageSpec Image;
  Image.Name = VolumeDriverNames[Number % std::size(VolumeDriverNames)];
  Image.Te = Te;
  VolumeTools::FileSpec File;
  File.Name = FileGuid(Number);
  File.Type = EFI_FV_FILETYPE_MM_STANDALONE;
  File.Sections.push_back(VolumeTools::DepexSection(VolumeTools::EncodeDepex(Depex)));
  std::vector<uint8_t> Bytes = ImageTools::WriteImage(Image);
  File.Sections.push_back(Te ? VolumeTools::TeSection(Bytes) : VolumeTools::Pe32Section(Bytes));
  File.Sections.push_back(VolumeTools::UserInterfaceSection(Image.Name));
  return File;
}

std::vector<uint8_t> Volume(std::vector<VolumeTools::FileSpec> Files, bool ErasePolarity = true) {
  VolumeTools::VolumeSpec Spec;
  Spec.Files = std::move(Files);
  Spec.ErasePolarity = ErasePolarity;
  Spec.BlockSize = 8;
  return VolumeTools::WriteVolume(Spec);
}

} // namespace

SeedSet FirmwareVolumeSeeds() {
  const std::string After = "AFTER " + HostText::FormatGuid(FileGuid(0));
  const std::string Before = "BEFORE " + HostText::FormatGuid(FileGuid(0));
  VolumeTools::FileSpec Raw;
  Raw.Name = FileGuid(9);
  Raw.Type = EFI_FV_FILETYPE_RAW;
  Raw.Body = {1, 2, 3, 4, 5, 6, 7};
  Raw.DataChecksum = true;

  const std::vector<uint8_t> Inner = Volume({DriverFile(3, false, "TRUE")});
  VolumeTools::FileSpec Nested;
  Nested.Name = FileGuid(10);
  Nested.Type = EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE;
  Nested.Sections.push_back({EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Inner});

  return {
      {"drivers", Volume({DriverFile(0, false, "TRUE"), DriverFile(1, true, After),
                          DriverFile(2, false, "PUSH " + HostText::FormatGuid(FileGuid(20)))})},
      {"before-and-raw", Volume({Raw, DriverFile(0, true, "TRUE"), DriverFile(3, false, Before)})},
      {"nested", Volume({DriverFile(1, false, "TRUE NOT TRUE OR"), Nested})},
      {"erase-polarity-0", Volume({DriverFile(2, true, "TRUE")}, false)},
  };
}
