// Firmware files and their sections, as the core's volume walk reads them.
//
// Files are written with a valid header checksum, the fixed file checksum
// (or a real data checksum when asked), a 24-bit size or, past 0xFFFFFF
// bytes, the large header. Sections are 4-byte aligned; a section past
// 0xFFFFFF bytes gets the large section header. Every PE32 and TE section is
// placed so that its image starts on a 4 KiB boundary of the volume, because
// the core runs its own image in place: the file writer pads inside the file
// with RAW sections, the volume writer picks the file's offset with pad files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "EfiGuid.h"
#include "PiFirmwareVolume.h"

namespace VolumeTools {

inline constexpr uint64_t IMAGE_ALIGNMENT = 0x1000;

struct SectionSpec {
  EFI_SECTION_TYPE Type = EFI_SECTION_RAW;
  std::vector<uint8_t> Data; // what follows the section header
};

SectionSpec Pe32Section(std::vector<uint8_t> Image);
SectionSpec TeSection(std::vector<uint8_t> Image);
// Throws Host::Error for a malformed description (see Depex.h).
SectionSpec DepexSection(std::vector<uint8_t> Expression);
// UTF-16LE with a terminating NUL; the name must be printable ASCII.
SectionSpec UserInterfaceSection(std::string_view Name);

struct FileSpec {
  EFI_GUID Name{};
  EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_FREEFORM;
  std::vector<SectionSpec> Sections; // in file order
  // Files without sections (RAW, pad): their whole body. Unused otherwise.
  std::vector<uint8_t> Body;
  bool DataChecksum = false; // FFS_ATTRIB_CHECKSUM with a real data checksum
  // The state bits as set (EFI_FILE_*); written inverted for erase polarity 1.
  EFI_FFS_FILE_STATE State =
      EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
};

bool IsImageSection(EFI_SECTION_TYPE Type);
bool HasSections(EFI_FV_FILETYPE Type);

// The header and data of one section, without trailing alignment.
std::vector<uint8_t> EncodeSection(const SectionSpec &Section);

struct EncodedFile {
  std::vector<uint8_t> Bytes;   // the whole file, Size bytes, no trailing alignment
  uint32_t HeaderSize = 0;      // 24 or 32
  std::vector<uint64_t> Images; // in-file offsets of each PE32/TE section's data
};

// The file as it is placed at FileOffset (a multiple of 8) in a volume: every
// image section's data lands on an IMAGE_ALIGNMENT boundary of the volume.
// Without FileOffset the images are only 8-byte aligned in the file, which
// tells the volume writer where the first image would fall.
EncodedFile EncodeFile(const FileSpec &File, bool ErasePolarity,
                       std::optional<uint64_t> FileOffset = std::nullopt,
                       bool ForceLargeHeader = false);

// The pad file (type 0xF0) that fills exactly Size bytes, Size >= 24.
std::vector<uint8_t> EncodePadFile(uint64_t Size, bool ErasePolarity);

// The 8-bit header checksum byte that makes the header sum to zero, with
// State and the file checksum counted as zero.
uint8_t HeaderChecksum(std::span<const uint8_t> Header);

} // namespace VolumeTools
