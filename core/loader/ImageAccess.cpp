/*
 * Works on the headers of an image already in memory, without going back to its file.
 * ReadLoadedLayout reduces TE, PE32 and PE32+ headers to one set of offsets, and the other
 * functions take that layout, so they need no format knowledge beyond the width of the image base.
 * Accesses are bounded by the LoadedHeaders view, which is empty for an unusable LoadAddress and
 * so makes them fail.
 */
#include "core/loader/ImageAccess.h"

namespace Halvard {

namespace {

constexpr UINT32 FILE_HEADER_OFFSET = sizeof(UINT32);
constexpr UINT32 OPTIONAL_HEADER_OFFSET = sizeof(UINT32) + sizeof(IMAGE_FILE_HEADER);

} // namespace

EFI_STATUS ReadLoadedLayout(const IMAGE_LOAD_RECORD *Image, LOADED_LAYOUT *Layout) {
  const ByteView Headers = LoadedHeaders(Image);
  const UINT32 Start = Image->HeaderOffset;
  *Layout = {};
  if (Image->IsTe) {
    EFI_TE_IMAGE_HEADER Te;
    // The size test keeps the subtraction for TeAdjust above zero. A StrippedSize of 512 gives 512
    // - 40 = 472, so RVA 4096 lies 3624 bytes after LoadAddress.
    if (EFI_ERROR(Headers.Read(Start, &Te)) || Te.StrippedSize <= sizeof(Te)) {
      return EFI_UNSUPPORTED;
    }
    Layout->TeAdjust = Te.StrippedSize - sizeof(Te);
    Layout->SectionTable = Start + sizeof(Te);
    Layout->NumberOfSections = Te.NumberOfSections;
    Layout->EntryPointRva = Te.AddressOfEntryPoint;
    Layout->ImageBaseOffset = Start + offsetof(EFI_TE_IMAGE_HEADER, ImageBase);
    Layout->WideImageBase = TRUE;
    Layout->NumberOfDirectories = 2;
    Layout->DirectoryOffset = Start + offsetof(EFI_TE_IMAGE_HEADER, DataDirectory);
    Layout->RelocationDirectory = TE_DIRECTORY_ENTRY_BASERELOC;
    return EFI_SUCCESS;
  }

  IMAGE_FILE_HEADER File;
  UINT16 Magic;
  if (EFI_ERROR(Headers.Read(Start + FILE_HEADER_OFFSET, &File)) ||
      EFI_ERROR(Headers.Read16(Start + OPTIONAL_HEADER_OFFSET, &Magic))) {
    return EFI_UNSUPPORTED;
  }
  const UINT32 Optional = Start + OPTIONAL_HEADER_OFFSET;
  UINT32 CountOffset;
  // Any other magic is taken as PE32; GetImageInfo is where unknown ones are refused. IsTe is
  // likewise trusted from the record.
  if (Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    Layout->ImageBaseOffset = Optional + offsetof(IMAGE_OPTIONAL_HEADER64, ImageBase);
    Layout->WideImageBase = TRUE;
    CountOffset = Optional + offsetof(IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes);
    Layout->DirectoryOffset = Optional + offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory);
  } else {
    Layout->ImageBaseOffset = Optional + offsetof(IMAGE_OPTIONAL_HEADER32, ImageBase);
    Layout->WideImageBase = FALSE;
    CountOffset = Optional + offsetof(IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes);
    Layout->DirectoryOffset = Optional + offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory);
  }
  // AddressOfEntryPoint sits at the same offset in PE32 and PE32+, so the PE32 structure serves
  // both.
  if (EFI_ERROR(Headers.Read32(CountOffset, &Layout->NumberOfDirectories)) ||
      EFI_ERROR(Headers.Read32(Optional + offsetof(IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint),
                               &Layout->EntryPointRva))) {
    return EFI_UNSUPPORTED;
  }
  // Uses the recorded size, not a structure size, because the number of data directories varies.
  Layout->SectionTable = Optional + File.SizeOfOptionalHeader;
  Layout->NumberOfSections = File.NumberOfSections;
  Layout->RelocationDirectory = IMAGE_DIRECTORY_ENTRY_BASERELOC;
  return EFI_SUCCESS;
}

EFI_STATUS ReadLoadedDirectory(const IMAGE_LOAD_RECORD *Image, const LOADED_LAYOUT &Layout,
                               UINT32 Index, IMAGE_DATA_DIRECTORY *Directory) {
  *Directory = {};
  if (Index >= Layout.NumberOfDirectories) {
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(LoadedHeaders(Image).Read(
          Layout.DirectoryOffset + Index * sizeof(IMAGE_DATA_DIRECTORY), Directory))) {
    *Directory = {};
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ReadLoadedSection(const IMAGE_LOAD_RECORD *Image, const LOADED_LAYOUT &Layout,
                             UINT32 Index, IMAGE_SECTION_HEADER *Section) {
  // Computed in 64 bits and compared before narrowing, so a large Index cannot wrap back into the
  // headers. Index is not compared with NumberOfSections; that is up to the caller.
  const UINT64 Offset = static_cast<UINT64>(Layout.SectionTable) +
                        static_cast<UINT64>(Index) * sizeof(IMAGE_SECTION_HEADER);
  if (Offset >= ADDRESS_SPACE_END ||
      EFI_ERROR(LoadedHeaders(Image).Read(static_cast<UINTN>(Offset), Section))) {
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

// A TE header keeps the base of the unstripped image, so TeAdjust is added: base 0x10000 with an
// adjustment of 472 (0x1D8) gives 0x101D8. WriteLinkAddress subtracts it again.
EFI_STATUS ReadLinkAddress(const IMAGE_LOAD_RECORD *Image, const LOADED_LAYOUT &Layout,
                           UINT64 *LinkAddress) {
  const ByteView Headers = LoadedHeaders(Image);
  if (Layout.WideImageBase) {
    RETURN_IF_ERROR(Headers.Read64(Layout.ImageBaseOffset, LinkAddress));
  } else {
    UINT32 Narrow;
    RETURN_IF_ERROR(Headers.Read32(Layout.ImageBaseOffset, &Narrow));
    *LinkAddress = Narrow;
  }
  *LinkAddress += Layout.TeAdjust;
  return EFI_SUCCESS;
}

EFI_STATUS WriteLinkAddress(const IMAGE_LOAD_RECORD *Image, const LOADED_LAYOUT &Layout,
                            UINT64 LinkAddress) {
  const ByteView Headers = LoadedHeaders(Image);
  const UINTN Width = Layout.WideImageBase ? sizeof(UINT64) : sizeof(UINT32);
  // The write below goes through a raw pointer that the view no longer guards, so the whole field
  // is checked first.
  if (!Headers.Contains(Layout.ImageBaseOffset, Width)) {
    return EFI_UNSUPPORTED;
  }
  auto *Field = const_cast<UINT8 *>(Headers.Bytes()) + Layout.ImageBaseOffset;
  const UINT64 ImageBase = LinkAddress - Layout.TeAdjust;
  if (Layout.WideImageBase) {
    StoreLe<uint64_t>(Field, ImageBase);
  } else {
    // A PE32 field keeps only the low 32 bits of the new base.
    StoreLe<uint32_t>(Field, static_cast<UINT32>(ImageBase));
  }
  return EFI_SUCCESS;
}

} // namespace Halvard
