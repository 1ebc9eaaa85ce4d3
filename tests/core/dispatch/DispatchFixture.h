// Firmware volumes for the dispatcher's tests, built with the volume and
// image tools and placed in test memory, and a fresh dispatcher over a real
// core allocator with a test image binding.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FfsWriter.h"
#include "PiFirmwareVolume.h"
#include "VolumeReader.h"
#include "core/dispatch/DriverRecords.h"
#include "tests/support/MmCoreEnvironment.h"
#include "tests/support/TestConduit.h"
#include "tests/support/TestImageBinding.h"
#include "tests/support/TestMemory.h"

namespace DispatchTest {

// Distinct GUIDs for file names and protocols.
EFI_GUID TestGuid(uint32_t Number);

// A protocol the drivers of a test may install, and one nobody installs.
inline const EFI_GUID ProtocolG = TestGuid(0x100);
inline const EFI_GUID Missing = TestGuid(0x101);

// Driver names in the order their entries were called.
using Order = std::vector<std::string>;

// The opcodes of a readable expression (VolumeTools::EncodeDepex), GUIDs given
// as registry text.
std::vector<uint8_t> Expression(const std::string &Description);
std::string Text(const EFI_GUID &Guid);

struct Driver {
  std::string Image;          // the descriptor's name, also what the binding knows
  EFI_GUID File{};            // the file's name
  std::vector<uint8_t> Depex; // the MM_DEPEX section's data
  EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_MM;
  uint16_t Machine = 0x01C2; // another machine makes the image unloadable
  bool DepexLast = false;    // the dependency section after the image, not before it
};

VolumeTools::FileSpec DriverFile(const Driver &Spec);

// A volume's bytes in test memory of its own, 4 KiB aligned, and the parse
// of what the tools wrote.
class PlacedVolume {
public:
  explicit PlacedVolume(const std::vector<uint8_t> &Bytes, size_t Slack = 0);
  EFI_FIRMWARE_VOLUME_HEADER *Header() const {
    return reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER *>(Memory.Bytes());
  }
  uint8_t *Bytes() const { return Memory.Bytes(); }
  const VolumeTools::ParsedVolume &Parsed() const { return Layout; }
  // The file's header in the placed volume; Index counts pad files too.
  EFI_FFS_FILE_HEADER *File(size_t Index) const;
  EFI_FFS_FILE_HEADER *FileNamed(const EFI_GUID &Name) const;
  size_t Size() const { return Length; }

private:
  TestMemory Memory;
  size_t Length;
  VolumeTools::ParsedVolume Layout;
};

std::vector<uint8_t> BuildVolume(const std::vector<VolumeTools::FileSpec> &Files,
                                 bool ErasePolarity = true);

// A fresh core (allocator over test MMRAM, every service group reset), a
// fresh dispatcher, a conduit that grants every permission request, and a
// binding whose entries succeed unless a test binds them otherwise.
class DispatcherFixture : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Places the volume, binds every driver's image to a succeeding entry (one
  // already bound keeps its entry), scans and dispatches.
  void Dispatch(const std::vector<Driver> &Drivers);
  std::vector<std::string> Started() const { return Binding.Started(); }
  Halvard::MM_DRIVER_RECORD *Record(const EFI_GUID &File) const;
  // An entry that installs Protocol (no interface) on a new handle.
  static TestImageBinding::Entry Installs(const EFI_GUID &Protocol);

  MmCoreEnvironment Core{2048};
  RecordingConduit Conduit;
  TestImageBinding Binding;
  std::unique_ptr<PlacedVolume> Volume;
};

} // namespace DispatchTest
