// Loader-private helpers: exact reads of the image file, the loaded headers
// as a bounds-checked view, and unaligned little-endian access to loaded
// image memory whose range ImageRangeOf has already checked.
#pragma once

#include "base/BaseMemory.h"
#include "base/ByteView.h"
#include "core/loader/ImageLoadRecord.h"

namespace Halvard {

[[nodiscard]] inline EFI_STATUS FailImage(IMAGE_LOAD_RECORD *Image, UINT32 Code,
                                          EFI_STATUS Status) {
  Image->ErrorCode = Code;
  return Status;
}

// Reads exactly Size bytes of the file at Offset. A failed read sets code 1
// and returns its status; a short one (an offset past the file included) sets
// code 1 and returns ShortReadStatus.
[[nodiscard]] inline EFI_STATUS ReadImageBytes(IMAGE_LOAD_RECORD *Image, UINT64 Offset, UINTN Size,
                                               VOID *Buffer, EFI_STATUS ShortReadStatus) {
  UINTN Done = 0;
  if (Offset < ADDRESS_SPACE_END) {
    Done = Size;
    EFI_STATUS Status =
        Image->ReadImage(Image->ReadHandle, static_cast<UINTN>(Offset), &Done, Buffer);
    if (EFI_ERROR(Status)) {
      return FailImage(Image, IMAGE_ERROR_READ, Status);
    }
  }
  if (Done != Size) {
    return FailImage(Image, IMAGE_ERROR_READ, ShortReadStatus);
  }
  return EFI_SUCCESS;
}

// The headers as they lie at LoadAddress: SizeOfHeaders bytes, never more
// than the image. Empty when the image does not fit the address space.
[[nodiscard]] inline ByteView LoadedHeaders(const IMAGE_LOAD_RECORD *Image) {
  UINT64 Span = Image->SizeOfHeaders < Image->ImageSize ? Image->SizeOfHeaders : Image->ImageSize;
  if (Image->LoadAddress == 0 || Image->LoadAddress >= ADDRESS_SPACE_END ||
      Span > ADDRESS_SPACE_END - Image->LoadAddress) {
    return ByteView();
  }
  return ByteView(PointerAt(Image->LoadAddress), static_cast<UINTN>(Span));
}

// Where the loaded headers keep what loading and relocation use. Offsets
// count from LoadAddress.
struct LOADED_LAYOUT {
  UINT32 TeAdjust; // StrippedSize - 40 for TE, 0 for PE
  UINT32 SectionTable;
  UINT32 NumberOfSections;
  UINT32 EntryPointRva;
  UINT32 ImageBaseOffset;
  BOOLEAN WideImageBase; // PE32+ and TE keep 64 bits
  UINT32 NumberOfDirectories;
  UINT32 DirectoryOffset; // data directory entry 0
  UINT32 RelocationDirectory;
};

// Reads the layout from the headers at LoadAddress. EFI_UNSUPPORTED when they
// cannot be read there.
[[nodiscard]] EFI_STATUS ReadLoadedLayout(const IMAGE_LOAD_RECORD *Image, LOADED_LAYOUT *Layout);

// Data directory entry Index of the loaded headers; all zero when the header
// has fewer entries. EFI_UNSUPPORTED when it cannot be read.
[[nodiscard]] EFI_STATUS ReadLoadedDirectory(const IMAGE_LOAD_RECORD *Image,
                                             const LOADED_LAYOUT &Layout, UINT32 Index,
                                             IMAGE_DATA_DIRECTORY *Directory);

// The i-th section header of the loaded section table.
[[nodiscard]] EFI_STATUS ReadLoadedSection(const IMAGE_LOAD_RECORD *Image,
                                           const LOADED_LAYOUT &Layout, UINT32 Index,
                                           IMAGE_SECTION_HEADER *Section);

// The link-time address the loaded headers hold (TE: where the TE header
// sits at that address), and rewriting it for a new run address.
[[nodiscard]] EFI_STATUS ReadLinkAddress(const IMAGE_LOAD_RECORD *Image,
                                         const LOADED_LAYOUT &Layout, UINT64 *LinkAddress);
[[nodiscard]] EFI_STATUS WriteLinkAddress(const IMAGE_LOAD_RECORD *Image,
                                          const LOADED_LAYOUT &Layout, UINT64 LinkAddress);

template <typename T>
[[nodiscard]] inline T LoadLe(const VOID *Address) {
  T Value;
  CopyMem(&Value, Address, sizeof(T));
  return Value;
}

template <typename T>
inline void StoreLe(VOID *Address, T Value) {
  CopyMem(Address, &Value, sizeof(T));
}

[[nodiscard]] inline UINT64 Larger(UINT64 First, UINT64 Second) {
  return First > Second ? First : Second;
}

} // namespace Halvard
