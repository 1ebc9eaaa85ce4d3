// Copying an image into the pages the caller allocated, then relocating it.
#include "core/loader/ImageAccess.h"

namespace Halvard {

namespace {

// The CodeView kinds the loader knows: where the PDB name starts, and the
// least SizeOfData that holds it.
struct CODEVIEW_KIND {
  UINT32 Signature;
  UINT32 PdbNameOffset;
};
// LoadCodeView scans this table. A signature that matches no row still leaves CodeViewRecord set
// but does not touch PdbName, so supporting another kind takes only a new row.
inline constexpr CODEVIEW_KIND CODEVIEW_KINDS[] = {
    {CODEVIEW_SIGNATURE_NB10, sizeof(CODEVIEW_NB10_ENTRY)},
    {CODEVIEW_SIGNATURE_RSDS, sizeof(CODEVIEW_RSDS_ENTRY)},
    {CODEVIEW_SIGNATURE_MTOC, sizeof(CODEVIEW_MTOC_ENTRY)},
};

// There is no terminator because resource names are stored with a count. The array length, 3, is
// what IsHiiName compares that count with.
inline constexpr CHAR16 HII_RESOURCE_NAME[] = {u'H', u'I', u'I'};

// Reads of the file while loading fail as EFI_LOAD_ERROR with code 1.
[[nodiscard]] EFI_STATUS ReadForLoad(IMAGE_LOAD_RECORD *Image, UINT64 Offset, UINTN Size,
                                     VOID *Buffer) {
  // Whatever status the read gives is folded into one, so callers see the same failure for a short
  // read and for a failed one.
  if (EFI_ERROR(ReadImageBytes(Image, Offset, Size, Buffer, EFI_LOAD_ERROR))) {
    return FailImage(Image, IMAGE_ERROR_READ, EFI_LOAD_ERROR);
  }
  return EFI_SUCCESS;
}

// A file offset of the unstripped layout, as an offset into a TE file; past
// the end of any file when it lies in the stripped part.
[[nodiscard]] UINT64 FileOffsetOf(UINT32 PointerToRawData, UINT32 TeAdjust) {
  // A TE file lacks the stripped headers, but its section headers keep the old offsets. With
  // StrippedSize 0x1D0, TeAdjust is 0x1D0 - 40 = 0x1A8, and raw data at 0x400 is found at file
  // offset 0x258.
  return PointerToRawData >= TeAdjust ? PointerToRawData - TeAdjust : ADDRESS_SPACE_END;
}

// This must run before ReadLoadedLayout, which works on the headers placed here. The limit is
// tested by subtracting LoadAddress from ADDRESS_SPACE_END, once it is known to be smaller, so no
// sum can wrap.
[[nodiscard]] EFI_STATUS CopyHeaders(IMAGE_LOAD_RECORD *Image) {
  // The headers land at the start of the image, so they must fit in it.
  if (Image->SizeOfHeaders > Image->ImageSize || Image->LoadAddress >= ADDRESS_SPACE_END ||
      Image->ImageSize > ADDRESS_SPACE_END - Image->LoadAddress) {
    return FailImage(Image, IMAGE_ERROR_SECTION_OUTSIDE, EFI_LOAD_ERROR);
  }
  return ReadForLoad(Image, 0, Image->SizeOfHeaders, PointerAt(Image->LoadAddress));
}

// Section headers come from the loaded copy, so CopyHeaders must have run. A failure part-way
// leaves the earlier sections already written.
[[nodiscard]] EFI_STATUS CopySections(IMAGE_LOAD_RECORD *Image, const LOADED_LAYOUT &Layout) {
  const UINT32 TeAdjust = Layout.TeAdjust;
  for (UINT32 Index = 0; Index < Layout.NumberOfSections; Index++) {
    IMAGE_SECTION_HEADER Section;
    if (EFI_ERROR(ReadLoadedSection(Image, Layout, Index, &Section))) {
      return FailImage(Image, IMAGE_ERROR_BAD_HEADER_FIELD, EFI_UNSUPPORTED);
    }
    // Size is the number of bytes to copy: the smaller of the two sizes, or the raw size when
    // VirtualSize is 0. It is therefore 0 only when the section has no raw data.
    UINT32 Size = Section.VirtualSize;
    if (Size == 0 || Size > Section.SizeOfRawData) {
      Size = Section.SizeOfRawData;
    }
    // Widened to 64 bits so that adding a section size cannot wrap round to a small address that
    // would pass the checks.
    const UINT64 VirtualAddress = Section.VirtualAddress;
    UINT8 *Base = static_cast<UINT8 *>(ImageAddressOf(Image, VirtualAddress, TeAdjust));
    VOID *End = ImageAddressOf(Image, VirtualAddress + Section.VirtualSize - 1, TeAdjust);
    if (Size != 0 && (Base == nullptr || End == nullptr)) {
      return FailImage(Image, IMAGE_ERROR_SECTION_OUTSIDE, EFI_LOAD_ERROR);
    }
    // Everything written, copied bytes and cleared ones, stays in the image.
    const UINT64 Written = Larger(Size, Section.VirtualSize);
    // With VirtualSize 0 and raw data present, End above is the byte before the section, so this
    // check is the one that covers the bytes to be copied.
    if (Written != 0 && ImageRangeOf(Image, VirtualAddress, Written, TeAdjust) == nullptr) {
      return FailImage(Image, IMAGE_ERROR_SECTION_OUTSIDE, EFI_LOAD_ERROR);
    }
    if (Section.SizeOfRawData != 0) {
      RETURN_IF_ERROR(
          ReadForLoad(Image, FileOffsetOf(Section.PointerToRawData, TeAdjust), Size, Base));
    }
    // The tail the file does not supply must read as zero. VirtualSize 0x1800 with 0x1000 raw
    // bytes copies 0x1000 and clears 0x800; VirtualSize 0xF00 with the same raw size copies 0xF00
    // and clears nothing.
    if (Size < Section.VirtualSize) {
      ZeroMem(Base + Size, Section.VirtualSize - Size);
    }
  }
  return EFI_SUCCESS;
}

// Reads the debug entry from the loaded image, so the sections must be in place first. Only the
// entry at DebugDirectoryRva itself is looked at.
[[nodiscard]] EFI_STATUS LoadCodeView(IMAGE_LOAD_RECORD *Image, const LOADED_LAYOUT &Layout) {
  const UINT32 TeAdjust = Layout.TeAdjust;
  VOID *EntryAddress =
      ImageRangeOf(Image, Image->DebugDirectoryRva, sizeof(IMAGE_DEBUG_DIRECTORY_ENTRY), TeAdjust);
  if (EntryAddress == nullptr) {
    return FailImage(Image, IMAGE_ERROR_BAD_RELOCATION, EFI_LOAD_ERROR);
  }
  const auto Entry = LoadLe<IMAGE_DEBUG_DIRECTORY_ENTRY>(EntryAddress);
  UINT64 DataRva = Entry.AddressOfRawData;
  if (DataRva == 0 && Entry.PointerToRawData != 0) {
    // Data kept outside the loaded image goes right after the last section.
    IMAGE_SECTION_HEADER Last;
    // Without the zero test, NumberOfSections - 1 would wrap to the largest index.
    if (Layout.NumberOfSections == 0 ||
        EFI_ERROR(ReadLoadedSection(Image, Layout, Layout.NumberOfSections - 1, &Last))) {
      return FailImage(Image, IMAGE_ERROR_BAD_RELOCATION, EFI_LOAD_ERROR);
    }
    // For a last section at 0x5000 with VirtualSize 0x800 and 0xA00 raw bytes, the data goes to
    // 0x5A00. ImageRangeOf below then decides whether the image has room for it there.
    DataRva = Last.VirtualAddress + Larger(Last.VirtualSize, Last.SizeOfRawData);
  }
  // The entry gives no place in memory or in the file, which counts as an image without CodeView
  // data and not as an error.
  if (DataRva == 0) {
    return EFI_SUCCESS;
  }
  // The record must hold its signature and all it claims to hold.
  auto *CodeView = static_cast<UINT8 *>(
      ImageRangeOf(Image, DataRva, Larger(Entry.SizeOfData, sizeof(UINT32)), TeAdjust));
  if (CodeView == nullptr || DataRva >= ADDRESS_SPACE_END) {
    return FailImage(Image, IMAGE_ERROR_BAD_RELOCATION, EFI_LOAD_ERROR);
  }
  Image->CodeViewRecord = CodeView;
  if (Entry.AddressOfRawData == 0) {
    // The data has to be read in before its signature is examined below.
    RETURN_IF_ERROR(ReadForLoad(Image, FileOffsetOf(Entry.PointerToRawData, TeAdjust),
                                Entry.SizeOfData, CodeView));
    // The loaded entry now names the place of the data, so a later reader of the debug directory
    // in memory finds it.
    StoreLe<UINT32>(static_cast<UINT8 *>(EntryAddress) +
                        offsetof(IMAGE_DEBUG_DIRECTORY_ENTRY, AddressOfRawData),
                    static_cast<UINT32>(DataRva));
  }
  const auto Signature = LoadLe<UINT32>(CodeView);
  for (const CODEVIEW_KIND &Kind : CODEVIEW_KINDS) {
    if (Kind.Signature == Signature) {
      if (Entry.SizeOfData < Kind.PdbNameOffset) {
        return FailImage(Image, IMAGE_ERROR_BAD_HEADER_FIELD, EFI_UNSUPPORTED);
      }
      // This points into the loaded image and is not a copy, so it lasts only as long as the
      // image's pages.
      Image->PdbName = reinterpret_cast<CHAR8 *>(CodeView + Kind.PdbNameOffset);
    }
  }
  return EFI_SUCCESS;
}

// The entry a resource directory at Offset leads to first, when it fits
// inside the resource data.
[[nodiscard]] EFI_STATUS FirstEntryOf(const ByteView &Resources, UINT32 Offset,
                                      IMAGE_RESOURCE_DIRECTORY_ENTRY *Entry) {
  IMAGE_RESOURCE_DIRECTORY Directory;
  RETURN_IF_ERROR(Resources.Read(Offset, &Directory));
  const UINT64 Entries =
      static_cast<UINT64>(Directory.NumberOfNamedEntries) + Directory.NumberOfIdEntries;
  // The 16-byte directory is as large as two 8-byte entries, hence the + 2: three entries need 40
  // bytes from Offset. The sum is made in 64 bits so that a large Offset cannot wrap.
  if (Entries == 0 ||
      static_cast<UINT64>(Offset) + (Entries + 2) * sizeof(IMAGE_RESOURCE_DIRECTORY_ENTRY) >
          Resources.Length()) {
    return EFI_UNSUPPORTED;
  }
  return Resources.Read(Offset + sizeof(Directory), Entry);
}

// Whether the root entry's name is "HII"; EFI_UNSUPPORTED when the name
// lies outside the resource data.
[[nodiscard]] EFI_STATUS IsHiiName(const ByteView &Resources,
                                   const IMAGE_RESOURCE_DIRECTORY_ENTRY &Entry, bool *Matches) {
  // The top bit only marks the field as a string; the rest is an offset from the start of the
  // resource data.
  const UINT32 NameOffset = Entry.Name & ~IMAGE_RESOURCE_NAME_IS_STRING;
  UINT16 Length;
  RETURN_IF_ERROR(Resources.Read16(NameOffset, &Length));
  *Matches = false;
  // Length counts CHAR16 units. Testing it first means the copy below is always exactly the size
  // of Name.
  if (Length != sizeof(HII_RESOURCE_NAME) / sizeof(CHAR16)) {
    return EFI_SUCCESS;
  }
  CHAR16 Name[sizeof(HII_RESOURCE_NAME) / sizeof(CHAR16)];
  RETURN_IF_ERROR(Resources.CopyOut(NameOffset + sizeof(UINT16), Name, sizeof(Name)));
  *Matches = CompareMem(Name, HII_RESOURCE_NAME, sizeof(Name)) == 0;
  return EFI_SUCCESS;
}

// The first root entry named "HII" decides the result. Entries with numeric ids are not searched,
// and without a match *Address keeps the caller's value.
[[nodiscard]] EFI_STATUS FindHiiData(IMAGE_LOAD_RECORD *Image, const ByteView &Resources,
                                     UINT64 *Address) {
  IMAGE_RESOURCE_DIRECTORY Root;
  RETURN_IF_ERROR(Resources.Read(0, &Root));
  const UINT64 Entries = static_cast<UINT64>(Root.NumberOfNamedEntries) + Root.NumberOfIdEntries;
  // Proves the whole root table present before the loop indexes into it.
  if (Resources.Length() < (Entries + 2) * sizeof(IMAGE_RESOURCE_DIRECTORY_ENTRY)) {
    return EFI_UNSUPPORTED;
  }
  for (UINT32 Index = 0; Index < Root.NumberOfNamedEntries; Index++) {
    IMAGE_RESOURCE_DIRECTORY_ENTRY Entry;
    RETURN_IF_ERROR(Resources.Read(sizeof(Root) + Index * sizeof(Entry), &Entry));
    bool Matches;
    RETURN_IF_ERROR(IsHiiName(Resources, Entry, &Matches));
    if (!Matches) {
      continue;
    }
    // Down at most two levels of subdirectories to a data entry.
    for (int Level = 0; Level < 2 && (Entry.OffsetToData & IMAGE_RESOURCE_DATA_IS_DIRECTORY);
         Level++) {
      RETURN_IF_ERROR(
          FirstEntryOf(Resources, Entry.OffsetToData & ~IMAGE_RESOURCE_DATA_IS_DIRECTORY, &Entry));
    }
    IMAGE_RESOURCE_DATA_ENTRY Data;
    // A third level of directories is refused, so a directory that points back to itself cannot
    // keep the search going.
    if ((Entry.OffsetToData & IMAGE_RESOURCE_DATA_IS_DIRECTORY) != 0) {
      return EFI_UNSUPPORTED;
    }
    RETURN_IF_ERROR(Resources.Read(Entry.OffsetToData, &Data));
    // Only recorded, never read here: data outside the image leaves it 0.
    *Address = AddressOf(ImageAddressOf(Image, Data.OffsetToData, 0));
    return EFI_SUCCESS;
  }
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS LoadHiiResource(IMAGE_LOAD_RECORD *Image, const LOADED_LAYOUT &Layout) {
  // Cleared first so that an image without the resource does not keep an address from an earlier
  // load.
  Image->HiiResource = 0;
  IMAGE_DATA_DIRECTORY Directory;
  if (EFI_ERROR(ReadLoadedDirectory(Image, Layout, IMAGE_DIRECTORY_ENTRY_RESOURCE, &Directory))) {
    return FailImage(Image, IMAGE_ERROR_BAD_HEADER_FIELD, EFI_UNSUPPORTED);
  }
  // A directory that starts outside the image counts as absent, while one that starts inside and
  // runs past the end fails below. ImageAddressOf has set ErrorCode in the first case, so it is
  // reset before success is returned.
  if (Directory.Size == 0 || ImageAddressOf(Image, Directory.VirtualAddress, 0) == nullptr) {
    Image->ErrorCode = IMAGE_ERROR_NONE;
    return EFI_SUCCESS;
  }
  VOID *Start = ImageRangeOf(Image, Directory.VirtualAddress, Directory.Size, 0);
  UINT64 Address = 0;
  if (Start == nullptr ||
      EFI_ERROR(FindHiiData(Image, ByteView(Start, Directory.Size), &Address))) {
    return FailImage(Image, IMAGE_ERROR_BAD_HEADER_FIELD, EFI_UNSUPPORTED);
  }
  Image->HiiResource = Address;
  return EFI_SUCCESS;
}

} // namespace

// The order matters: the file is checked against the record before anything is written, then
// headers, sections, entry point and debug data follow, each relying on what the previous steps
// put in memory. Relocation comes last.
EFI_STATUS LoadImageSections(IMAGE_LOAD_RECORD *Image) {
  Image->ErrorCode = IMAGE_ERROR_NONE;
  // GetImageInfo stores the link-time address in LoadAddress. Working on a copy keeps the caller's
  // load address and leaves both at hand for the comparison below.
  IMAGE_LOAD_RECORD Check = *Image;
  if (EFI_STATUS Status = GetImageInfo(&Check); EFI_ERROR(Status)) {
    Image->ErrorCode = Check.ErrorCode;
    return Status;
  }
  if (Check.ImageSize > Image->ImageSize) {
    return FailImage(Image, IMAGE_ERROR_IMAGE_GREW, EFI_BUFFER_TOO_SMALL);
  }
  if (Image->LoadAddress == 0) {
    return FailImage(Image, IMAGE_ERROR_BAD_ADDRESS, EFI_INVALID_PARAMETER);
  }
  if (Check.RelocationsStripped) {
    if (Check.Subsystem == IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER) {
      return FailImage(Image, IMAGE_ERROR_RUNTIME_NOT_RELOCATABLE, EFI_LOAD_ERROR);
    }
    // Without relocations the addresses inside the image cannot be adjusted, so it can only run
    // where it was linked.
    if (Image->LoadAddress != Check.LoadAddress) {
      return FailImage(Image, IMAGE_ERROR_BAD_ADDRESS, EFI_INVALID_PARAMETER);
    }
  }
  // An alignment of 0 is one that no address meets.
  if (!Image->IsTe &&
      (Image->SectionAlignment == 0 || Image->LoadAddress % Image->SectionAlignment != 0)) {
    return FailImage(Image, IMAGE_ERROR_ALIGNMENT, EFI_INVALID_PARAMETER);
  }

  RETURN_IF_ERROR(CopyHeaders(Image));
  LOADED_LAYOUT Layout;
  if (EFI_ERROR(ReadLoadedLayout(Image, &Layout))) {
    return FailImage(Image, IMAGE_ERROR_BAD_HEADER_FIELD, EFI_UNSUPPORTED);
  }
  RETURN_IF_ERROR(CopySections(Image, Layout));

  // An entry point outside the image is refused rather than left NULL.
  VOID *Entry = ImageAddressOf(Image, Layout.EntryPointRva, Layout.TeAdjust);
  if (Entry == nullptr) {
    return FailImage(Image, IMAGE_ERROR_BAD_ADDRESS, EFI_LOAD_ERROR);
  }
  Image->EntryPoint = AddressOf(Entry);

  IMAGE_DATA_DIRECTORY Relocations;
  if (EFI_ERROR(ReadLoadedDirectory(Image, Layout, Layout.RelocationDirectory, &Relocations))) {
    return FailImage(Image, IMAGE_ERROR_BAD_HEADER_FIELD, EFI_UNSUPPORTED);
  }
  // Sized for the worst case, in which each 16-bit entry logs a 64-bit value. A 12-byte directory
  // gives 6 * 8 = 48 bytes; its block header is counted as entries too, which only adds slack.
  Image->FixupLogSize = (Relocations.Size / sizeof(UINT16)) * sizeof(UINT64);

  if (Image->DebugDirectoryRva != 0) {
    RETURN_IF_ERROR(LoadCodeView(Image, Layout));
  }
  // A TE header has no resource directory entry to look up.
  if (!Image->IsTe) {
    RETURN_IF_ERROR(LoadHiiResource(Image, Layout));
  }
  return RelocateImage(Image);
}

} // namespace Halvard
