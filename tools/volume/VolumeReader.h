// Reads a firmware volume back: its header, every file with its state and
// checksums, and each file's top-level sections. The reader trusts nothing:
// every size is checked against what contains it, and a volume that does not
// parse is refused with the offset of the first bad record.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "GuidText.h"
#include "PiFirmwareVolume.h"

namespace VolumeTools {

struct ParsedSection {
  EFI_SECTION_TYPE Type = 0;
  uint64_t Offset = 0; // from the volume's start
  uint32_t Size = 0;   // header included
  uint32_t HeaderSize = 0;
  std::vector<uint8_t> Data;
};

struct ParsedFile {
  EFI_GUID Name{};
  EFI_FV_FILETYPE Type = 0;
  EFI_FFS_FILE_ATTRIBUTES Attributes = 0;
  uint8_t StateByte = 0;        // as stored
  EFI_FFS_FILE_STATE State = 0; // highest set bit after the erase polarity is undone
  uint64_t Offset = 0;
  uint32_t Size = 0;
  uint32_t HeaderSize = 0;
  bool HeaderChecksumValid = false;
  bool DataChecksumValid = false;
  std::vector<ParsedSection> Sections;
};

struct ParsedVolume {
  EFI_GUID FileSystemGuid{};
  uint64_t FvLength = 0;
  uint32_t Attributes = 0;
  uint16_t HeaderLength = 0;
  uint8_t Revision = 0;
  bool HeaderChecksumValid = false;
  std::optional<EFI_GUID> FvName;
  std::vector<EFI_FV_BLOCK_MAP_ENTRY> BlockMap;
  bool ErasePolarity() const { return (Attributes & EFI_FVB2_ERASE_POLARITY) != 0; }
  std::vector<ParsedFile> Files;
};

// Throws Host::Error when Bytes is not a firmware volume or a file or section
// reaches past what holds it. Files are listed up to the free space (the
// first header that is all erased bytes).
ParsedVolume ReadVolume(std::span<const uint8_t> Bytes);

std::string FileTypeName(EFI_FV_FILETYPE Type);
std::string SectionTypeName(EFI_SECTION_TYPE Type);
std::string FileStateName(EFI_FFS_FILE_STATE State);

// A listing of the volume: one line per file and one per section, dependency
// sections decoded to their description and user-interface names shown.
// DescribeImage, when given, adds what it says of each image section's image.
using ImageDescriber = std::function<std::string(std::span<const uint8_t> Image)>;
std::string PrintVolume(const ParsedVolume &Volume, const HostText::GuidNames &Names = {},
                        const ImageDescriber &DescribeImage = {});

} // namespace VolumeTools
