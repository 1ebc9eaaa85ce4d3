// Partition volumes for the start-up tests, written with the volume and
// image tools: the core's security-core file (a PE32 or a TE image, or none)
// and drivers that start unconditionally.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Depex.h"
#include "FfsWriter.h"
#include "ImageWriter.h"
#include "VolumeWriter.h"

struct StartupVolumeSpec {
  enum class Core { Pe32, Te, None } CoreForm = Core::Pe32;
  uint16_t CoreMachine = 0x01C2;
  uint32_t CoreSectionAlignment = 0;  // 0: as written (4 KiB)
  uint32_t CoreSizeOfImageGrowth = 0; // bytes SizeOfImage claims beyond the file (PE32)
  bool CoreRelocationBroken = false;  // first relocation block of size 0 (PE32)
  std::vector<std::string> Drivers = {"Probe"};
};

inline EFI_GUID StartupFileGuid(uint32_t Number) {
  return {0x6C0E0000u + Number, 0x12AB, 0x4F3C, {0x8D, 0x11, 0x5E, 0x20, 0x7A, 0x93, 0x04, 0xB6}};
}

inline ImageTools::WrittenImage StartupCoreImage(const StartupVolumeSpec &Spec) {
  ImageTools::ImageSpec Image;
  Image.Name = "Halvard";
  Image.Te = Spec.CoreForm == StartupVolumeSpec::Core::Te;
  Image.Machine = Spec.CoreMachine;
  ImageTools::WrittenImage Written = ImageTools::BuildImage(Image);
  auto Patch32 = [&](uint32_t OptionalHeaderOffset, uint32_t Value) {
    const uint32_t At = Written.Layout.HeaderOffset + 24 + OptionalHeaderOffset;
    for (int Byte = 0; Byte < 4; Byte++) {
      Written.Bytes.at(At + Byte) = static_cast<uint8_t>(Value >> (8 * Byte));
    }
  };
  if (Spec.CoreSectionAlignment != 0) {
    Patch32(32, Spec.CoreSectionAlignment); // SectionAlignment
  }
  if (Spec.CoreSizeOfImageGrowth != 0) {
    Patch32(56, Written.Layout.SizeOfImage + Spec.CoreSizeOfImageGrowth); // SizeOfImage
  }
  if (Spec.CoreRelocationBroken) {
    // File offset = RVA in written images; SizeOfBlock follows VirtualAddress.
    for (int Byte = 0; Byte < 4; Byte++) {
      Written.Bytes.at(Written.Layout.RelocationRva + 4 + Byte) = 0;
    }
  }
  return Written;
}

inline std::vector<uint8_t> BuildStartupVolume(const StartupVolumeSpec &Spec) {
  VolumeTools::VolumeSpec Volume;
  if (Spec.CoreForm != StartupVolumeSpec::Core::None) {
    VolumeTools::FileSpec Core;
    Core.Name = StartupFileGuid(0);
    Core.Type = EFI_FV_FILETYPE_SECURITY_CORE;
    std::vector<uint8_t> Image = StartupCoreImage(Spec).Bytes;
    Core.Sections.push_back(Spec.CoreForm == StartupVolumeSpec::Core::Te
                                ? VolumeTools::TeSection(std::move(Image))
                                : VolumeTools::Pe32Section(std::move(Image)));
    Volume.Files.push_back(std::move(Core));
  }
  uint32_t Number = 1;
  for (const std::string &Name : Spec.Drivers) {
    ImageTools::ImageSpec Image;
    Image.Name = Name;
    VolumeTools::FileSpec Driver;
    Driver.Name = StartupFileGuid(Number++);
    Driver.Type = EFI_FV_FILETYPE_MM_STANDALONE;
    Driver.Sections.push_back(VolumeTools::DepexSection(VolumeTools::EncodeDepex("TRUE")));
    Driver.Sections.push_back(VolumeTools::Pe32Section(ImageTools::WriteImage(Image)));
    Volume.Files.push_back(std::move(Driver));
  }
  return VolumeTools::WriteVolume(Volume);
}
