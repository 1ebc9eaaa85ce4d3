#include "core/dispatch/FirmwareVolumeWalk.h"

#include "base/BaseMemory.h"
#include "base/ByteView.h"

namespace Halvard {

namespace {

UINT32 Read24(const UINT8 Size[3]) {
  return static_cast<UINT32>(Size[0]) | static_cast<UINT32>(Size[1]) << 8 |
         static_cast<UINT32>(Size[2]) << 16;
}

BOOLEAN IsLargeFile(const EFI_FFS_FILE_HEADER *File) {
  return (File->Attributes & FFS_ATTRIB_LARGE_FILE) != 0;
}

// The highest set bit of a state byte (0 when none is set).
UINT8 HighestBit(UINT8 Value) {
  UINT8 Bit = 0x80;
  while (Bit != 0 && (Value & Bit) == 0) {
    Bit >>= 1;
  }
  return Bit;
}

// The 8-bit sum of the header with State and the file checksum counted as 0.
BOOLEAN HeaderChecksumIsValid(const UINT8 *Header, UINT32 HeaderSize) {
  UINT8 Sum = 0;
  for (UINT32 Index = 0; Index < HeaderSize; Index++) {
    if (Index == offsetof(EFI_FFS_FILE_HEADER, State) ||
        Index == offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1) {
      continue;
    }
    Sum = static_cast<UINT8>(Sum + Header[Index]);
  }
  return Sum == 0;
}

} // namespace

UINT32 FileHeaderSizeOf(const EFI_FFS_FILE_HEADER *File) {
  return IsLargeFile(File) ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
}

UINT32 FileSizeOf(const EFI_FFS_FILE_HEADER *File) {
  if (IsLargeFile(File)) {
    return reinterpret_cast<const EFI_FFS_FILE_HEADER2 *>(File)->ExtendedSize;
  }
  return Read24(File->Size);
}

EFI_STATUS FindNextFileOfType(EFI_FV_FILETYPE FileType, const EFI_FIRMWARE_VOLUME_HEADER *Volume,
                              EFI_FFS_FILE_HEADER **File) {
  const auto *Base = reinterpret_cast<const UINT8 *>(Volume);
  // The header is copied out: a nested volume need not be 8-byte aligned.
  EFI_FIRMWARE_VOLUME_HEADER Header;
  CopyMem(&Header, Volume, sizeof(Header));
  const UINT64 FvLength = Header.FvLength;
  // A volume shorter than one file header has no files; FvLength - 24 below
  // would otherwise wrap.
  if (FvLength < sizeof(EFI_FFS_FILE_HEADER)) {
    return EFI_NOT_FOUND;
  }
  const BOOLEAN ErasePolarity = (Header.Attributes & EFI_FVB2_ERASE_POLARITY) != 0;

  UINT64 Offset;
  if (*File == nullptr) {
    if (Header.ExtHeaderOffset != 0) {
      UINT32 ExtHeaderSize = 0;
      ByteView Headers(Base, static_cast<UINTN>(FvLength < 0x10000 ? FvLength : 0x10000));
      if (EFI_ERROR(Headers.Read32(Header.ExtHeaderOffset +
                                       offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize),
                                   &ExtHeaderSize))) {
        return EFI_NOT_FOUND;
      }
      Offset = static_cast<UINT64>(Header.ExtHeaderOffset) + ExtHeaderSize;
    } else {
      Offset = Header.HeaderLength;
    }
  } else {
    const UINT32 Size = FileSizeOf(*File);
    Offset = static_cast<UINT64>(reinterpret_cast<const UINT8 *>(*File) - Base) + Size;
    // A file too small to hold its own header would not advance the walk.
    if (Size < FileHeaderSizeOf(*File)) {
      return EFI_NOT_FOUND;
    }
  }
  Offset = AlignUp64(Offset, 8);

  while (Offset < FvLength - sizeof(EFI_FFS_FILE_HEADER)) {
    auto *FileHeader = reinterpret_cast<EFI_FFS_FILE_HEADER *>(const_cast<UINT8 *>(Base) + Offset);
    const UINT32 HeaderSize = FileHeaderSizeOf(FileHeader);
    if (FvLength - Offset < HeaderSize) {
      return EFI_NOT_FOUND;
    }
    UINT8 State = FileHeader->State;
    if (ErasePolarity) {
      State = static_cast<UINT8>(~State);
    }
    switch (HighestBit(State)) {
    case EFI_FILE_HEADER_INVALID:
      Offset = AlignUp64(Offset + HeaderSize, 8);
      continue;
    case EFI_FILE_DELETED: {
      const UINT32 Size = FileSizeOf(FileHeader);
      if (Size < HeaderSize) {
        return EFI_NOT_FOUND;
      }
      Offset = AlignUp64(Offset + Size, 8);
      continue;
    }
    case EFI_FILE_DATA_VALID:
    case EFI_FILE_MARKED_FOR_UPDATE: {
      if (!HeaderChecksumIsValid(reinterpret_cast<const UINT8 *>(FileHeader), HeaderSize)) {
        return EFI_NOT_FOUND;
      }
      // A file smaller than its header, or reaching past the volume, is as
      // corrupt as a bad checksum: its sections would be read out of bounds.
      const UINT32 Size = FileSizeOf(FileHeader);
      if (Size < HeaderSize || Size > FvLength - Offset) {
        return EFI_NOT_FOUND;
      }
      if (FileType == EFI_FV_FILETYPE_ALL || FileHeader->Type == FileType) {
        *File = FileHeader;
        return EFI_SUCCESS;
      }
      Offset = AlignUp64(Offset + Size, 8);
      continue;
    }
    default:
      // Under construction, header only valid, or erased: the volume ends here.
      return EFI_NOT_FOUND;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS ReadSectionHeader(const ByteView &Sections, UINTN Offset, SECTION_HEADER_FACTS *Header) {
  UINT8 Size[3] = {};
  UINT8 Type = 0;
  if (EFI_ERROR(Sections.CopyOut(Offset, Size, sizeof(Size))) ||
      EFI_ERROR(Sections.Read8(Offset + offsetof(EFI_COMMON_SECTION_HEADER, Type), &Type))) {
    return EFI_VOLUME_CORRUPTED;
  }
  SECTION_HEADER_FACTS Facts = {Type, Read24(Size), sizeof(EFI_COMMON_SECTION_HEADER)};
  if (Facts.Size == MAX_SECTION_SIZE) {
    if (EFI_ERROR(Sections.Read32(Offset + offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize),
                                  &Facts.Size))) {
      return EFI_VOLUME_CORRUPTED;
    }
    Facts.HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER2);
  }
  // A section smaller than its header would not advance a walk, and one
  // reaching past the bytes that hold it is not theirs.
  if (Facts.Size < Facts.HeaderSize || !Sections.Contains(Offset, Facts.Size)) {
    return EFI_VOLUME_CORRUPTED;
  }
  *Header = Facts;
  return EFI_SUCCESS;
}

EFI_STATUS FindFileSection(EFI_SECTION_TYPE SectionType, const EFI_FFS_FILE_HEADER *File,
                           VOID **Data, UINT32 *DataSize, UINT32 *HeaderSize) {
  const UINT32 FileHeaderSize = FileHeaderSizeOf(File);
  const UINT32 FileSize = FileSizeOf(File);
  if (FileSize < FileHeaderSize) {
    return EFI_NOT_FOUND;
  }
  ByteView Sections(reinterpret_cast<const UINT8 *>(File) + FileHeaderSize,
                    FileSize - FileHeaderSize);
  UINTN Offset = 0;
  while (Offset < Sections.Length()) {
    SECTION_HEADER_FACTS Header;
    if (EFI_ERROR(ReadSectionHeader(Sections, Offset, &Header))) {
      return EFI_NOT_FOUND;
    }
    if (Header.Type == SectionType) {
      *Data = const_cast<UINT8 *>(Sections.Bytes() + Offset + Header.HeaderSize);
      *DataSize = Header.Size;
      if (HeaderSize != nullptr) {
        *HeaderSize = Header.HeaderSize;
      }
      return EFI_SUCCESS;
    }
    // Size fits in what is left, so the 64-bit step cannot wrap.
    const UINT64 Next = AlignUp64(static_cast<UINT64>(Offset) + Header.Size, 4);
    if (Next >= Sections.Length()) {
      break;
    }
    Offset = static_cast<UINTN>(Next);
  }
  return EFI_NOT_FOUND;
}

} // namespace Halvard
