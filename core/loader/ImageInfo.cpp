// Reading and checking an image's headers before anything is copied.
#include "base/CheckedMath.h"
#include "core/loader/ImageAccess.h"

namespace Halvard {

namespace {

// Fills the record and the facts from a TE header. ImageSize stays 0 until ReadDebugData derives
// it from the sections, so nothing before that may rely on it. Machine, Subsystem and IsTe are
// stored before the checks and remain set when one fails.
[[nodiscard]] EFI_STATUS CheckTeHeader(IMAGE_LOAD_RECORD *Image, const EFI_TE_IMAGE_HEADER &Te,
                                       IMAGE_HEADER_FACTS *Facts) {
  Image->Machine = Te.Machine;
  Image->Subsystem = Te.Subsystem;
  Image->ImageSize = 0;
  Image->SectionAlignment = 0;
  Image->IsTe = TRUE;
  if (Te.StrippedSize <= sizeof(EFI_TE_IMAGE_HEADER) || Te.BaseOfCode <= Te.StrippedSize) {
    return FailImage(Image, IMAGE_ERROR_BAD_HEADER_FIELD, EFI_UNSUPPORTED);
  }
  // BaseOfCode counts from the unstripped start, so the removed bytes come off and the TE header
  // goes on: 4096 - 512 + 40 = 3624. The test above guarantees more than 40, which also keeps the
  // probe offset from wrapping.
  Image->SizeOfHeaders = Te.BaseOfCode - Te.StrippedSize + sizeof(EFI_TE_IMAGE_HEADER);
  UINT8 Probe;
  // Reading just the last byte proves that the file holds the complete headers.
  RETURN_IF_ERROR(ReadImageBytes(Image, Image->SizeOfHeaders - 1, 1, &Probe, EFI_UNSUPPORTED));
  for (const IMAGE_DATA_DIRECTORY &Directory : Te.DataDirectory) {
    if (Directory.Size != 0 && Directory.VirtualAddress == 0) {
      return FailImage(Image, IMAGE_ERROR_BAD_HEADER_FIELD, EFI_UNSUPPORTED);
    }
  }
  Facts->SectionTable = Image->HeaderOffset + sizeof(EFI_TE_IMAGE_HEADER);
  Facts->NumberOfSections = Te.NumberOfSections;
  Facts->EntryPointRva = Te.AddressOfEntryPoint;
  Facts->TeAdjust = Te.StrippedSize - sizeof(EFI_TE_IMAGE_HEADER);
  // This is where the TE header itself sits at link time, and it becomes the initial LoadAddress.
  Facts->LinkAddress = Te.ImageBase + Facts->TeAdjust;
  const IMAGE_DATA_DIRECTORY &Relocations = Te.DataDirectory[TE_DIRECTORY_ENTRY_BASERELOC];
  // TE has no characteristics flag, so an entirely zero directory stands for stripped. An address
  // with size 0 means there is nothing to relocate, which is not the same as stripped.
  Facts->RelocationsStripped = Relocations.VirtualAddress == 0 && Relocations.Size == 0;
  Facts->Debug = Te.DataDirectory[TE_DIRECTORY_ENTRY_DEBUG];
  return EFI_SUCCESS;
}

// The fields PE32 and PE32+ share, gathered from whichever header it is.
struct OPTIONAL_HEADER_FIELDS {
  // Bytes of the optional header that come before its data directories.
  UINT32 FixedSize;
  UINT32 NumberOfRvaAndSizes;
  UINT32 AddressOfEntryPoint;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 SectionAlignment;
  UINT16 Subsystem;
  UINT64 ImageBase;
  // Points into the header passed to FieldsOf, so it is valid only as long as that header.
  const IMAGE_DATA_DIRECTORY *DataDirectory;
};

// Works for both header types because their members share names. The values are positional and
// must follow the member order of OPTIONAL_HEADER_FIELDS.
template <typename OPTIONAL_HEADER>
OPTIONAL_HEADER_FIELDS FieldsOf(const OPTIONAL_HEADER &Optional, UINT32 FixedSize) {
  return {FixedSize,
          Optional.NumberOfRvaAndSizes,
          Optional.AddressOfEntryPoint,
          Optional.SizeOfImage,
          Optional.SizeOfHeaders,
          Optional.SectionAlignment,
          Optional.Subsystem,
          Optional.ImageBase,
          Optional.DataDirectory};
}

// Validates a PE header in an order where each test makes the next one's arithmetic valid. Sizes
// and facts are stored only once all tests have passed; IsTe and Machine are set earlier.
[[nodiscard]] EFI_STATUS CheckPeHeader(IMAGE_LOAD_RECORD *Image, const IMAGE_HEADER_UNION &Header,
                                       IMAGE_HEADER_FACTS *Facts) {
  Image->IsTe = FALSE;
  // The file header and the magic lie at the same offsets in both layouts, so they can be read
  // before the layout is known.
  const IMAGE_FILE_HEADER &File = Header.Pe32.FileHeader;
  Image->Machine = File.Machine;
  OPTIONAL_HEADER_FIELDS Optional;
  if (Header.Pe32.OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    Optional = FieldsOf(Header.Pe32.OptionalHeader, IMAGE_OPTIONAL_HEADER32_FIXED_SIZE);
  } else if (Header.Pe32Plus.OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    Optional = FieldsOf(Header.Pe32Plus.OptionalHeader, IMAGE_OPTIONAL_HEADER64_FIXED_SIZE);
  } else {
    return FailImage(Image, IMAGE_ERROR_BAD_SIGNATURE, EFI_UNSUPPORTED);
  }

  // The count is limited first, which keeps later directory indexes inside the array. The size
  // must then match exactly: a PE32+ header with 16 directories is 112 + 8 * 16 = 240 bytes.
  if (Optional.NumberOfRvaAndSizes > IMAGE_NUMBER_OF_DIRECTORY_ENTRIES ||
      File.SizeOfOptionalHeader !=
          Optional.FixedSize + sizeof(IMAGE_DATA_DIRECTORY) * Optional.NumberOfRvaAndSizes) {
    return FailImage(Image, IMAGE_ERROR_BAD_HEADER_FIELD, EFI_UNSUPPORTED);
  }
  // The 264-byte read at HeaderOffset succeeded, so this cannot wrap.
  UINT32 SectionTable =
      Image->HeaderOffset + sizeof(UINT32) + sizeof(IMAGE_FILE_HEADER) + File.SizeOfOptionalHeader;
  const UINT32 SizeOfImage = Optional.SizeOfImage;
  const UINT32 SizeOfHeaders = Optional.SizeOfHeaders;
  // Each subtraction is reached only after a comparison has shown it cannot go below zero. With
  // the table at 392 and SizeOfHeaders 1024, (1024 - 392) / 40 allows 15 sections. The headers
  // must also end before the image does.
  if (SectionTable >= SizeOfImage ||
      File.NumberOfSections >= (SizeOfImage - SectionTable) / sizeof(IMAGE_SECTION_HEADER) ||
      SizeOfHeaders <= SectionTable || SizeOfHeaders >= SizeOfImage ||
      File.NumberOfSections > (SizeOfHeaders - SectionTable) / sizeof(IMAGE_SECTION_HEADER)) {
    return FailImage(Image, IMAGE_ERROR_BAD_HEADER_FIELD, EFI_UNSUPPORTED);
  }
  UINT8 Probe;
  RETURN_IF_ERROR(ReadImageBytes(Image, SizeOfHeaders - 1, 1, &Probe, EFI_UNSUPPORTED));
  if (Optional.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_SECURITY) {
    // The certificate directory holds a file offset, not an RVA.
    const IMAGE_DATA_DIRECTORY &Certificates =
        Optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY];
    if (Certificates.Size != 0) {
      UINT32 End;
      // Size is not 0 here, so once the sum has not overflowed, End - 1 is the last certificate
      // byte. Only its presence in the file is tested, not what the certificates say.
      if (!CheckedAdd(Certificates.VirtualAddress, Certificates.Size, &End)) {
        return FailImage(Image, IMAGE_ERROR_BAD_HEADER_FIELD, EFI_UNSUPPORTED);
      }
      RETURN_IF_ERROR(ReadImageBytes(Image, End - 1, 1, &Probe, EFI_UNSUPPORTED));
    }
  }
  Image->Subsystem = Optional.Subsystem;
  Image->ImageSize = SizeOfImage;
  Image->SectionAlignment = Optional.SectionAlignment;
  Image->SizeOfHeaders = SizeOfHeaders;

  Facts->SectionTable = SectionTable;
  Facts->NumberOfSections = File.NumberOfSections;
  Facts->EntryPointRva = Optional.AddressOfEntryPoint;
  Facts->TeAdjust = 0;
  Facts->LinkAddress = Optional.ImageBase;
  Facts->RelocationsStripped = (File.Characteristics & IMAGE_FILE_RELOCS_STRIPPED) != 0;
  Facts->Debug = {};
  // Entries past the count are not directories. Facts->Debug then stays zero, and ReadDebugData
  // takes that as no debug data.
  if (Optional.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_DEBUG) {
    Facts->Debug = Optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
  }
  return EFI_SUCCESS;
}

// The table offset is a real file position for TE as well, so TeAdjust is not applied here, unlike
// to the addresses inside the section headers.
[[nodiscard]] EFI_STATUS ReadSection(IMAGE_LOAD_RECORD *Image, const IMAGE_HEADER_FACTS &Facts,
                                     UINT32 Index, IMAGE_SECTION_HEADER *Section) {
  return ReadImageBytes(Image,
                        static_cast<UINT64>(Facts.SectionTable) +
                            static_cast<UINT64>(Index) * sizeof(IMAGE_SECTION_HEADER),
                        sizeof(*Section), Section, EFI_UNSUPPORTED);
}

// Checks that sections with file data start after the headers, in memory and in the file, and that
// the file holds their last byte. The end in memory is not tested: for TE the image size is still
// unknown.
[[nodiscard]] EFI_STATUS CheckSections(IMAGE_LOAD_RECORD *Image, const IMAGE_HEADER_FACTS &Facts) {
  for (UINT32 Index = 0; Index < Facts.NumberOfSections; Index++) {
    IMAGE_SECTION_HEADER Section;
    RETURN_IF_ERROR(ReadSection(Image, Facts, Index, &Section));
    // A section with no file data, such as zero-filled storage, has no raw range to check.
    if (Section.SizeOfRawData == 0) {
      continue;
    }
    // A TE section's fields still count from the unstripped start; below
    // the stripped part they cannot reach past the headers.
    if (Section.VirtualAddress < Facts.TeAdjust || Section.PointerToRawData < Facts.TeAdjust) {
      return FailImage(Image, IMAGE_ERROR_BAD_HEADER_FIELD, EFI_UNSUPPORTED);
    }
    // With TeAdjust 472 a section at 4096 lands at 3624. That equals SizeOfHeaders when BaseOfCode
    // is 4096, and is accepted because only lower values are refused.
    const UINT32 VirtualAddress = Section.VirtualAddress - Facts.TeAdjust;
    const UINT32 PointerToRawData = Section.PointerToRawData - Facts.TeAdjust;
    UINT32 RawEnd;
    if (VirtualAddress < Image->SizeOfHeaders || PointerToRawData < Image->SizeOfHeaders ||
        !CheckedAdd(PointerToRawData, Section.SizeOfRawData, &RawEnd)) {
      return FailImage(Image, IMAGE_ERROR_BAD_HEADER_FIELD, EFI_UNSUPPORTED);
    }
    UINT8 Probe;
    RETURN_IF_ERROR(ReadImageBytes(Image, RawEnd - 1, 1, &Probe, EFI_UNSUPPORTED));
  }
  return EFI_SUCCESS;
}

// Walks the debug entries at FileOffset; the first CodeView entry sets
// DebugDirectoryRva, and for a PE image its data kept outside the loaded image
// adds to ImageSize.
[[nodiscard]] EFI_STATUS FindCodeView(IMAGE_LOAD_RECORD *Image, const IMAGE_HEADER_FACTS &Facts,
                                      UINT64 FileOffset) {
  // A partial entry at the end is ignored: 60 bytes hold two 28-byte entries.
  const UINT32 Count = Facts.Debug.Size / sizeof(IMAGE_DEBUG_DIRECTORY_ENTRY);
  for (UINT32 Index = 0; Index < Count; Index++) {
    IMAGE_DEBUG_DIRECTORY_ENTRY Entry;
    const UINT64 Step = static_cast<UINT64>(Index) * sizeof(Entry);
    RETURN_IF_ERROR(
        ReadImageBytes(Image, FileOffset + Step, sizeof(Entry), &Entry, EFI_UNSUPPORTED));
    if (Entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW) {
      continue;
    }
    // The address of the directory entry, not of the CodeView data. The second entry of a
    // directory at 0x2000 gives 0x201C. For TE it still counts from the unstripped start.
    Image->DebugDirectoryRva = static_cast<UINT32>(Facts.Debug.VirtualAddress + Step);
    // Such data has a file position but no place in the image, so the image size grows to make
    // room for it.
    if (!Image->IsTe && Entry.AddressOfRawData == 0 && Entry.PointerToRawData != 0) {
      Image->ImageSize += Entry.SizeOfData;
    }
    return EFI_SUCCESS;
  }
  return EFI_SUCCESS;
}

// The end is exclusive and summed in 64 bits so it cannot wrap: a section at 0x2000 of 0x100 bytes
// holds 0x20FF but not 0x2100. A VirtualSize of 0 holds nothing.
[[nodiscard]] bool SectionHolds(const IMAGE_SECTION_HEADER &Section, UINT32 Rva) {
  return Rva >= Section.VirtualAddress &&
         static_cast<UINT64>(Rva) <
             static_cast<UINT64>(Section.VirtualAddress) + Section.VirtualSize;
}

// Finds the section containing the debug directory, turns its RVA into a file offset and passes
// that to FindCodeView. For TE the same walk also supplies ImageSize. A directory outside all
// sections is not an error; the image just has no debug entry.
[[nodiscard]] EFI_STATUS ReadDebugData(IMAGE_LOAD_RECORD *Image, const IMAGE_HEADER_FACTS &Facts) {
  const UINT32 DebugRva = Facts.Debug.VirtualAddress;
  if (!Image->IsTe) {
    if (Facts.Debug.Size == 0) {
      return EFI_SUCCESS;
    }
    for (UINT32 Index = 0; Index < Facts.NumberOfSections; Index++) {
      IMAGE_SECTION_HEADER Section;
      RETURN_IF_ERROR(ReadSection(Image, Facts, Index, &Section));
      if (SectionHolds(Section, DebugRva)) {
        // RVA 0x2010 in a section at 0x2000 with raw data at 0x600 is read from file offset 0x610.
        return FindCodeView(Image, Facts,
                            static_cast<UINT64>(DebugRva) - Section.VirtualAddress +
                                Section.PointerToRawData);
      }
    }
    return EFI_SUCCESS;
  }

  // A TE header has no image size: the sections give it.
  bool Found = false;
  UINT64 DebugFileOffset = 0;
  IMAGE_SECTION_HEADER Section = {};
  // Does not stop at a match: after the loop Section must hold the last header, which sets the
  // image size. This relies on the last section in the table ending highest.
  for (UINT32 Index = 0; Index < Facts.NumberOfSections; Index++) {
    RETURN_IF_ERROR(ReadSection(Image, Facts, Index, &Section));
    if (!Found && Facts.Debug.Size != 0 && SectionHolds(Section, DebugRva)) {
      Found = true;
      DebugFileOffset = static_cast<UINT64>(DebugRva) - Section.VirtualAddress +
                        Section.PointerToRawData - Facts.TeAdjust;
    }
  }
  if (Facts.NumberOfSections != 0) {
    const UINT64 End = static_cast<UINT64>(Section.VirtualAddress) + Section.VirtualSize;
    // Without this test the subtraction would wrap to an enormous size. A last section ending at
    // 12800 with TeAdjust 472 gives 12328 bytes; with no sections the size stays 0.
    if (End < Facts.TeAdjust) {
      return FailImage(Image, IMAGE_ERROR_BAD_HEADER_FIELD, EFI_UNSUPPORTED);
    }
    Image->ImageSize = End - Facts.TeAdjust;
  }
  return Found ? FindCodeView(Image, Facts, DebugFileOffset) : EFI_SUCCESS;
}

} // namespace

// Matches the ReadImage callback for images already in memory. A read past the end succeeds with a
// reduced Size: 20 bytes asked at offset 90 of 100 give 10. ReadImageBytes turns such a short read
// into an error.
EFI_STATUS ReadFromMemory(VOID *ReadHandle, UINTN Offset, UINTN *Size, VOID *Buffer) {
  const auto *Source = static_cast<const IMAGE_MEMORY_SOURCE *>(ReadHandle);
  UINTN Available = Offset < Source->Size ? Source->Size - Offset : 0;
  if (*Size > Available) {
    *Size = Available;
  }
  if (*Size != 0) {
    CopyMem(Buffer, static_cast<const UINT8 *>(Source->Base) + Offset, *Size);
  }
  return EFI_SUCCESS;
}

// Translates an RVA range to a pointer, or sets ErrorCode and returns null. Rva and Length are
// never added directly, so huge values cannot wrap past the test. In a 0x3000-byte image with no
// adjustment, 0x10 bytes at 0x2FF0 fit and 0x11 do not; an empty range at the very end is
// accepted.
VOID *ImageRangeOf(IMAGE_LOAD_RECORD *Image, UINT64 Rva, UINT64 Length, UINT32 TeAdjust) {
  const UINT64 Span = Image->ImageSize;
  if (Rva < TeAdjust || Rva - TeAdjust > Span || Length > Span - (Rva - TeAdjust)) {
    Image->ErrorCode = IMAGE_ERROR_BAD_ADDRESS;
    return nullptr;
  }
  const UINT64 Offset = Rva - TeAdjust;
  // The range must also fit the address space from LoadAddress. Address 0 is refused because its
  // pointer would look like the failure result.
  if (Image->LoadAddress >= ADDRESS_SPACE_END ||
      Offset + Length > ADDRESS_SPACE_END - Image->LoadAddress ||
      Image->LoadAddress + Offset == 0) {
    Image->ErrorCode = IMAGE_ERROR_BAD_ADDRESS;
    return nullptr;
  }
  return PointerAt(Image->LoadAddress + Offset);
}

// Vouches for one byte only; larger accesses need ImageRangeOf with their length.
VOID *ImageAddressOf(IMAGE_LOAD_RECORD *Image, UINT64 Rva, UINT32 TeAdjust) {
  return ImageRangeOf(Image, Rva, 1, TeAdjust);
}

EFI_STATUS GetImageInfo(IMAGE_LOAD_RECORD *Image) {
  IMAGE_HEADER_FACTS Facts;
  return GetImageInfo(Image, &Facts);
}

// Reads and checks headers from the file without copying the image. The format check comes first
// because CheckSections needs its header size and adjustment, and ReadDebugData needs sections
// that have been checked.
EFI_STATUS GetImageInfo(IMAGE_LOAD_RECORD *Image, IMAGE_HEADER_FACTS *Facts) {
  Image->ErrorCode = IMAGE_ERROR_NONE;
  IMAGE_DOS_HEADER Dos;
  RETURN_IF_ERROR(ReadImageBytes(Image, 0, sizeof(Dos), &Dos, EFI_UNSUPPORTED));
  // Without a DOS header the image is expected to begin directly with its TE or PE header.
  Image->HeaderOffset = Dos.e_magic == IMAGE_DOS_SIGNATURE ? Dos.e_lfanew : 0;

  IMAGE_HEADER_UNION Header;
  // The whole union is read before the format is known, so even a TE file must have that many
  // bytes from HeaderOffset.
  RETURN_IF_ERROR(
      ReadImageBytes(Image, Image->HeaderOffset, sizeof(Header), &Header, EFI_UNSUPPORTED));
  *Facts = {};
  if (Header.Te.Signature == TE_IMAGE_SIGNATURE) {
    RETURN_IF_ERROR(CheckTeHeader(Image, Header.Te, Facts));
  } else if (Header.Pe32.Signature == IMAGE_NT_SIGNATURE) {
    RETURN_IF_ERROR(CheckPeHeader(Image, Header, Facts));
  } else {
    return FailImage(Image, IMAGE_ERROR_BAD_SIGNATURE, EFI_UNSUPPORTED);
  }

  // ErrorCode stays IMAGE_ERROR_NONE on this path; only the status reports the machine type.
  if (Image->Machine != IMAGE_FILE_MACHINE_ARMTHUMB_MIXED &&
      Image->Machine != IMAGE_FILE_MACHINE_EBC) {
    return EFI_UNSUPPORTED;
  }
  RETURN_IF_ERROR(CheckSections(Image, *Facts));

  // The link address is the starting value for LoadAddress. DebugDirectoryRva must be cleared
  // before ReadDebugData, which sets it only on finding a CodeView entry, or a reused record would
  // keep an old one.
  Image->LoadAddress = Facts->LinkAddress;
  Image->TargetAddress = 0;
  Image->DebugDirectoryRva = 0;
  Image->CodeViewRecord = nullptr;
  Image->PdbName = nullptr;
  Image->RelocationsStripped = Facts->RelocationsStripped;
  return ReadDebugData(Image, *Facts);
}

} // namespace Halvard
