#include "core/dispatch/NestedVolume.h"

#include "base/BaseMemory.h"
#include "base/ByteView.h"
#include "base/Guid.h"
#include "base/ScopeGuard.h"
#include "core/dispatch/Dispatcher.h"
#include "core/dispatch/FirmwareVolumeWalk.h"
#include "core/dispatch/SectionExtraction.h"
#include "core/services/CoreServices.h"
#include "core/services/HobPrimitives.h"

namespace Halvard {

namespace {

constexpr NESTED_VOLUME_RESULT PASSED_ON = {NestedVolumePassedOn, EFI_SUCCESS};

constexpr NESTED_VOLUME_RESULT Failed(EFI_STATUS Status) {
  return {NestedVolumeFailed, Status};
}

const SECTION_EXTRACTION_TABLE *SectionExtractionTable() {
  ByteView Data;
  if (EFI_ERROR(FindGuidHobData(OwnHobList(gHobList), &SECTION_EXTRACTION_HOB_GUID, &Data)) ||
      Data.Length() < sizeof(SECTION_EXTRACTION_TABLE)) {
    return nullptr;
  }
  return reinterpret_cast<const SECTION_EXTRACTION_TABLE *>(Data.Bytes());
}

UINTN PagesFor(UINT32 Bytes) {
  return (static_cast<UINTN>(Bytes) + EFI_PAGE_SIZE - 1) >> EFI_PAGE_SHIFT;
}

// Not AllocatePages: a handler that needs no scratch asks for 0 pages, and
// that must not fail.
[[nodiscard]] VOID *AllocateWholePages(UINTN Pages) {
  EFI_PHYSICAL_ADDRESS Memory = 0;
  if (EFI_ERROR(gMmst->MmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, Pages, &Memory))) {
    return nullptr;
  }
  return PointerAt(Memory);
}

void FreeWholePages(VOID *Buffer, UINTN Pages) {
  // Pages this step took itself: freeing them cannot fail in a way it could mend.
  (void)gMmst->MmFreePages(AddressOf(Buffer), Pages);
}

// The handler index for the file's first section, when the table has one.
[[nodiscard]] BOOLEAN FindHandler(const SECTION_EXTRACTION_TABLE &Table,
                                  const EFI_GUID_DEFINED_SECTION &Section, UINTN *Handler) {
  for (UINTN Index = 0; Index < Table.HandlerCount; Index++) {
    if (CompareGuid(&Table.HandlerGuids[Index], &Section.SectionDefinitionGuid)) {
      *Handler = Index;
      return TRUE;
    }
  }
  return FALSE;
}

// Walks the decoded sections from the start, without alignment, to the first
// volume image, and scans it.
[[nodiscard]] EFI_STATUS ScanDecodedSections(const ByteView &Sections) {
  UINTN Offset = 0;
  while (Offset < Sections.Length()) {
    SECTION_HEADER_FACTS Header;
    RETURN_IF_ERROR(ReadSectionHeader(Sections, Offset, &Header));
    if (Header.Type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE) {
      // The inner walk goes by the inner volume's own header and FvLength:
      // both must lie within this section.
      const UINT32 InnerSize = Header.Size - Header.HeaderSize;
      UINT64 InnerLength = 0;
      if (InnerSize < sizeof(EFI_FIRMWARE_VOLUME_HEADER) ||
          EFI_ERROR(Sections.Read64(Offset + Header.HeaderSize +
                                        offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength),
                                    &InnerLength)) ||
          InnerLength > InnerSize) {
        return EFI_VOLUME_CORRUPTED;
      }
      return ScanFirmwareVolume(reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER *>(
          const_cast<UINT8 *>(Sections.Bytes()) + Offset + Header.HeaderSize));
    }
    Offset += Header.Size;
  }
  return EFI_NOT_FOUND;
}

} // namespace

NESTED_VOLUME_RESULT ScanNestedVolume(EFI_FFS_FILE_HEADER *File) {
  const SECTION_EXTRACTION_TABLE *Table = SectionExtractionTable();
  VOID *Data = nullptr;
  UINT32 DataSize = 0;
  if (Table == nullptr ||
      EFI_ERROR(FindFileSection(EFI_SECTION_GUID_DEFINED, File, &Data, &DataSize))) {
    return PASSED_ON;
  }
  // The file's first section, right after its header, is taken as that section.
  if (FileSizeOf(File) < sizeof(EFI_FFS_FILE_HEADER) + sizeof(EFI_GUID_DEFINED_SECTION)) {
    return PASSED_ON;
  }
  auto *Section = reinterpret_cast<UINT8 *>(File) + sizeof(EFI_FFS_FILE_HEADER);
  EFI_GUID_DEFINED_SECTION Header;
  CopyMem(&Header, Section, sizeof(Header));
  UINTN Handler = 0;
  if (!FindHandler(*Table, Header, &Handler)) {
    return PASSED_ON;
  }
  UINT32 OutputSize = 0;
  UINT32 ScratchSize = 0;
  UINT16 Attributes = 0;
  if (EFI_ERROR(Table->InfoHandlers[Handler](Section, &OutputSize, &ScratchSize, &Attributes))) {
    return PASSED_ON;
  }

  const UINTN ScratchPages = PagesFor(ScratchSize);
  VOID *Scratch = AllocateWholePages(ScratchPages);
  if (Scratch == nullptr) {
    return Failed(EFI_OUT_OF_RESOURCES);
  }
  auto FreeScratch = ScopeExit([&] { FreeWholePages(Scratch, ScratchPages); });
  const UINTN OutputPages = PagesFor(OutputSize);
  VOID *Output = AllocateWholePages(OutputPages);
  if (Output == nullptr) {
    return Failed(EFI_OUT_OF_RESOURCES);
  }
  auto FreeOutput = ScopeExit([&] { FreeWholePages(Output, OutputPages); });

  // The handler may hand back another address for the decoded sections.
  VOID *Decoded = Output;
  UINT32 AuthenticationStatus = 0;
  const EFI_STATUS Status =
      Table->DecodeHandlers[Handler](Section, &Decoded, Scratch, &AuthenticationStatus);
  FreeScratch.Cancel();
  FreeWholePages(Scratch, ScratchPages);
  if (EFI_ERROR(Status)) {
    return Failed(Status);
  }
  if (EFI_STATUS Scan = ScanDecodedSections(ByteView(Decoded, OutputSize)); EFI_ERROR(Scan)) {
    return Failed(Scan);
  }
  // The inner volume lives in the output pages from now on.
  FreeOutput.Cancel();
  return {NestedVolumeScanned, EFI_SUCCESS};
}

} // namespace Halvard
