// Walking a firmware volume: its files by type, and a file's top-level
// sections. The volume's bytes come from outside the core, so the walk never
// reads past FvLength and never loops on a header that would not advance it.
#pragma once

#include "EfiStatus.h"
#include "PiFirmwareVolume.h"
#include "base/ByteView.h"

namespace Halvard {

// The next file after *File (the first when *File is NULL) whose Type is
// FileType, or any file for EFI_FV_FILETYPE_ALL. Files with a bad header
// checksum, in a state that ends the volume, smaller than their header or
// reaching past FvLength end the walk; so does a volume shorter than a file
// header.
//   EFI_SUCCESS    *File is the file's header
//   EFI_NOT_FOUND  no further such file
[[nodiscard]] EFI_STATUS FindNextFileOfType(EFI_FV_FILETYPE FileType,
                                            const EFI_FIRMWARE_VOLUME_HEADER *Volume,
                                            EFI_FFS_FILE_HEADER **File);

// What a section header says: its type, its whole size (header included) and
// the header's own size, 4, or 8 when the 24-bit size is all ones and the
// extended size follows.
struct SECTION_HEADER_FACTS {
  EFI_SECTION_TYPE Type;
  UINT32 Size;
  UINT32 HeaderSize;
};

// The section header at Offset of Sections, the bytes that hold the section.
//   EFI_SUCCESS           *Header is filled
//   EFI_VOLUME_CORRUPTED  the header does not fit, the section is smaller than
//                         its header or reaches past the end of Sections
[[nodiscard]] EFI_STATUS ReadSectionHeader(const ByteView &Sections, UINTN Offset,
                                           SECTION_HEADER_FACTS *Header);

// The first top-level section of SectionType in File. *Data points just after
// the section header; *DataSize is the section's whole size, header included.
// HeaderSize, when not NULL, receives the header's size (4 or 8). Sections
// that are too small to advance the walk or that reach past the file end it.
//   EFI_SUCCESS, EFI_NOT_FOUND
[[nodiscard]] EFI_STATUS FindFileSection(EFI_SECTION_TYPE SectionType,
                                         const EFI_FFS_FILE_HEADER *File, VOID **Data,
                                         UINT32 *DataSize, UINT32 *HeaderSize = nullptr);

// A file's whole size (ExtendedSize for a large file) and its header's size.
UINT32 FileSizeOf(const EFI_FFS_FILE_HEADER *File);
UINT32 FileHeaderSizeOf(const EFI_FFS_FILE_HEADER *File);

} // namespace Halvard
