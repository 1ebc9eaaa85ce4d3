/*
 * Builds firmware volumes in memory from short driver descriptions and runs the Halvard dispatcher
 * over them. Each description becomes a volume file, the files are written out as one volume, and
 * a placed copy of it is scanned and dispatched; tests then look up the resulting driver records
 * by file name. The dispatcher's state is global, so it is reset both before and after each test.
 */
#include "tests/core/dispatch/DispatchFixture.h"

#include <cstring>
#include <stdexcept>

#include "Depex.h"
#include "GuidText.h"
#include "ImageWriter.h"
#include "VolumeWriter.h"
#include "base/LinkedList.h"
#include "core/dispatch/Dispatcher.h"
#include "core/services/HobPrimitives.h"

namespace DispatchTest {

// Only the first field varies, so different numbers give different GUIDs: 2 gives one that starts
// with 51A30002.
EFI_GUID TestGuid(uint32_t Number) {
  return {0x51A30000u + Number, 0x7C21, 0x4D0E, {0x9B, 0x44, 0x1E, 0x6A, 0x20, 0xD3, 0x5F, 0x08}};
}

std::vector<uint8_t> Expression(const std::string &Description) {
  return VolumeTools::EncodeDepex(Description);
}

std::string Text(const EFI_GUID &Guid) {
  return HostText::FormatGuid(Guid);
}

// The file holds one dependency section and one image section; DepexLast only swaps their order.
VolumeTools::FileSpec DriverFile(const Driver &Spec) {
  ImageTools::ImageSpec Image;
  Image.Name = Spec.Image;
  Image.Machine = Spec.Machine;
  VolumeTools::FileSpec File;
  File.Name = Spec.File;
  File.Type = Spec.Type;
  const VolumeTools::SectionSpec Depex = {EFI_SECTION_MM_DEPEX, Spec.Depex};
  if (!Spec.DepexLast) {
    File.Sections.push_back(Depex);
  }
  File.Sections.push_back(VolumeTools::Pe32Section(ImageTools::WriteImage(Image)));
  if (Spec.DepexLast) {
    File.Sections.push_back(Depex);
  }
  return File;
}

std::vector<uint8_t> BuildVolume(const std::vector<VolumeTools::FileSpec> &Files,
                                 bool ErasePolarity) {
  VolumeTools::VolumeSpec Spec;
  Spec.Files = Files;
  Spec.ErasePolarity = ErasePolarity;
  Spec.BlockSize = 8;
  return VolumeTools::WriteVolume(Spec);
}

// The slack follows the volume and stays 0xFF, while Length counts the volume alone. Layout is
// parsed from Bytes, and its offsets hold in Memory because the copy starts at its beginning.
PlacedVolume::PlacedVolume(const std::vector<uint8_t> &Bytes, size_t Slack)
    : Memory(Bytes.size() + Slack, 0xFF), Length(Bytes.size()),
      Layout(VolumeTools::ReadVolume(Bytes)) {
  std::memcpy(Memory.Bytes(), Bytes.data(), Bytes.size());
}

// Points into the placed copy, so a test can alter the header in place; Layout is not read again
// afterwards.
EFI_FFS_FILE_HEADER *PlacedVolume::File(size_t Index) const {
  return reinterpret_cast<EFI_FFS_FILE_HEADER *>(Memory.Bytes() + Layout.Files.at(Index).Offset);
}

EFI_FFS_FILE_HEADER *PlacedVolume::FileNamed(const EFI_GUID &Name) const {
  for (const VolumeTools::ParsedFile &File : Layout.Files) {
    if (std::memcmp(&File.Name, &Name, sizeof(Name)) == 0) {
      return reinterpret_cast<EFI_FFS_FILE_HEADER *>(Memory.Bytes() + File.Offset);
    }
  }
  throw std::runtime_error("no such file in the volume");
}

void DispatcherFixture::SetUp() {
  Halvard::InitializeDispatcher();
  Halvard::gHobList = nullptr;
}

void DispatcherFixture::TearDown() {
  Halvard::InitializeDispatcher();
}

// Images without an entry point get one that just succeeds, so a test binds its own before this
// call. A failed scan returns from here before the dispatcher runs, but does not end the calling
// test.
void DispatcherFixture::Dispatch(const std::vector<Driver> &Drivers) {
  std::vector<VolumeTools::FileSpec> Files;
  for (const Driver &Spec : Drivers) {
    Files.push_back(DriverFile(Spec));
    if (!Binding.Bound(Spec.Image)) {
      Binding.Bind(Spec.Image, [](EFI_HANDLE, EFI_MM_SYSTEM_TABLE *) { return EFI_SUCCESS; });
    }
  }
  Volume = std::make_unique<PlacedVolume>(BuildVolume(Files));
  ASSERT_EQ(Halvard::ScanFirmwareVolume(Volume->Header()), EFI_SUCCESS);
  Halvard::RunDispatcher();
}

// Null when the discovered list has no record of that file.
Halvard::MM_DRIVER_RECORD *DispatcherFixture::Record(const EFI_GUID &File) const {
  for (Halvard::MM_DRIVER_RECORD &Driver :
       LIST_RECORDS(&Halvard::DiscoveredList, Halvard::MM_DRIVER_RECORD, Link)) {
    if (std::memcmp(&Driver.FileName, &File, sizeof(File)) == 0) {
      return &Driver;
    }
  }
  return nullptr;
}

// The captured GUID is const inside the lambda, hence the copy to pass by pointer. The null handle
// asks for a new one on each call.
TestImageBinding::Entry DispatcherFixture::Installs(const EFI_GUID &Protocol) {
  return [Protocol](EFI_HANDLE, EFI_MM_SYSTEM_TABLE *Mmst) {
    EFI_HANDLE Handle = nullptr;
    EFI_GUID Copy = Protocol;
    return Mmst->MmInstallProtocolInterface(&Handle, &Copy, EFI_NATIVE_INTERFACE, nullptr);
  };
}

} // namespace DispatchTest
