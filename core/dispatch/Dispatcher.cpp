#include "core/dispatch/Dispatcher.h"

#include "Ffa.h"
#include "Hob.h"
#include "ImageBinding.h"
#include "base/BaseMemory.h"
#include "base/ByteView.h"
#include "base/DriverStartup.h"
#include "base/Guid.h"
#include "base/LinkedList.h"
#include "core/dispatch/Depex.h"
#include "core/dispatch/DriverImage.h"
#include "core/dispatch/FirmwareVolumeWalk.h"
#include "core/dispatch/SectionExtraction.h"
#include "core/loader/PagePermissions.h"
#include "core/services/Allocator.h"
#include "core/services/CoreServices.h"
#include "core/services/HobPrimitives.h"

namespace Halvard {

constinit LIST_ENTRY KnownFvList = {&KnownFvList, &KnownFvList};
constinit LIST_ENTRY DiscoveredList = {&DiscoveredList, &DiscoveredList};
constinit LIST_ENTRY ScheduledQueue = {&ScheduledQueue, &ScheduledQueue};
constinit BOOLEAN RequestDispatch = FALSE;
constinit BOOLEAN DispatcherRunning = FALSE;

namespace {

BOOLEAN IsKnownVolume(const EFI_FIRMWARE_VOLUME_HEADER *Volume) {
  for (KNOWN_FV_RECORD &Known : LIST_RECORDS(&KnownFvList, KNOWN_FV_RECORD, Link)) {
    if (Known.FwVolHeader == Volume) {
      return TRUE;
    }
  }
  return FALSE;
}

const SECTION_EXTRACTION_TABLE *SectionExtractionTable() {
  ByteView Data;
  if (EFI_ERROR(GetGuidHobBytes(gHobList, &SECTION_EXTRACTION_HOB_GUID, &Data)) ||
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
  (void)gMmst->MmFreePages(AddressOf(Buffer), Pages);
}

// A firmware volume inside a file of type EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
// decoded by a registered GUID-defined section handler and then scanned.
// *PassOn is set when the file's first section has no handler or its handler
// cannot size the output: the caller then stops looking at such files and
// goes on with the drivers. Otherwise the status is the extraction's.
[[nodiscard]] EFI_STATUS ScanNestedVolume(EFI_FFS_FILE_HEADER *File, BOOLEAN *PassOn) {
  *PassOn = TRUE;
  const SECTION_EXTRACTION_TABLE *Table = SectionExtractionTable();
  VOID *Data = nullptr;
  UINT32 DataSize = 0;
  if (Table == nullptr ||
      EFI_ERROR(FindFileSection(EFI_SECTION_GUID_DEFINED, File, &Data, &DataSize))) {
    return EFI_SUCCESS;
  }
  // The file's first section, right after its header, is taken as that section.
  if (FileSizeOf(File) < sizeof(EFI_FFS_FILE_HEADER) + sizeof(EFI_GUID_DEFINED_SECTION)) {
    return EFI_SUCCESS;
  }
  auto *Section = reinterpret_cast<EFI_GUID_DEFINED_SECTION *>(reinterpret_cast<UINT8 *>(File) +
                                                               sizeof(EFI_FFS_FILE_HEADER));
  UINTN Handler = 0;
  while (Handler < Table->HandlerCount &&
         !CompareGuid(&Table->HandlerGuids[Handler], &Section->SectionDefinitionGuid)) {
    Handler++;
  }
  if (Handler >= Table->HandlerCount) {
    return EFI_SUCCESS;
  }
  UINT32 OutputSize = 0;
  UINT32 ScratchSize = 0;
  UINT16 Attributes = 0;
  if (EFI_ERROR(Table->InfoHandlers[Handler](Section, &OutputSize, &ScratchSize, &Attributes))) {
    return EFI_SUCCESS;
  }
  *PassOn = FALSE;
  VOID *Scratch = AllocateWholePages(PagesFor(ScratchSize));
  if (Scratch == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  VOID *Output = AllocateWholePages(PagesFor(OutputSize));
  if (Output == nullptr) {
    FreeWholePages(Scratch, PagesFor(ScratchSize));
    return EFI_OUT_OF_RESOURCES;
  }
  VOID *Decoded = Output;
  UINT32 AuthenticationStatus = 0;
  EFI_STATUS Status =
      Table->DecodeHandlers[Handler](Section, &Decoded, Scratch, &AuthenticationStatus);
  FreeWholePages(Scratch, PagesFor(ScratchSize));
  if (EFI_ERROR(Status)) {
    FreeWholePages(Output, PagesFor(OutputSize));
    return Status;
  }
  // Walk the decoded sections, without alignment, to the first volume image.
  ByteView Sections(Decoded, OutputSize);
  UINTN Offset = 0;
  Status = EFI_NOT_FOUND;
  while (Offset < Sections.Length()) {
    UINT32 Header = 0;
    if (EFI_ERROR(Sections.Read32(Offset, &Header))) {
      Status = EFI_VOLUME_CORRUPTED;
      break;
    }
    const UINT32 Size = Header & 0x00FFFFFF;
    const UINT8 Type = static_cast<UINT8>(Header >> 24);
    if (Size < sizeof(EFI_COMMON_SECTION_HEADER) || !Sections.Contains(Offset, Size)) {
      Status = EFI_VOLUME_CORRUPTED;
      break;
    }
    if (Type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE) {
      auto *Inner = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER *>(
          const_cast<UINT8 *>(Sections.Bytes()) + Offset + sizeof(EFI_COMMON_SECTION_HEADER));
      // The inner walk goes by the inner volume's own header and FvLength:
      // both must lie within this section.
      const UINT32 InnerSize = Size - sizeof(EFI_COMMON_SECTION_HEADER);
      UINT64 InnerLength = 0;
      if (InnerSize < sizeof(EFI_FIRMWARE_VOLUME_HEADER) ||
          EFI_ERROR(Sections.Read64(Offset + sizeof(EFI_COMMON_SECTION_HEADER) +
                                        offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength),
                                    &InnerLength)) ||
          InnerLength > InnerSize) {
        Status = EFI_VOLUME_CORRUPTED;
        break;
      }
      Status = ScanFirmwareVolume(Inner);
      if (EFI_ERROR(Status)) {
        break;
      }
      // The inner volume lives in the output pages from now on.
      return EFI_SUCCESS;
    }
    Offset += Size;
  }
  FreeWholePages(Output, PagesFor(OutputSize));
  return Status;
}

void AddDriver(EFI_FIRMWARE_VOLUME_HEADER *Volume, EFI_FFS_FILE_HEADER *File, VOID *Pe32,
               UINT32 Pe32Size, UINT32 Pe32HeaderSize, VOID *Depex, UINT32 DepexSize,
               UINT32 DepexHeaderSize) {
  auto *Driver = static_cast<MM_DRIVER_RECORD *>(AllocateZeroPool(sizeof(MM_DRIVER_RECORD)));
  if (Driver == nullptr) {
    return;
  }
  Driver->Signature = MM_DRIVER_SIGNATURE;
  CopyGuid(&Driver->FileName, &File->Name);
  Driver->Pe32Data = Pe32;
  Driver->Pe32Size = Pe32Size;
  Driver->Pe32DataLength = Pe32Size - Pe32HeaderSize;
  Driver->Depex = Depex;
  Driver->DepexSize = DepexSize;
  Driver->DepexDataLength = DepexSize - DepexHeaderSize;
  Driver->FirmwareVolume = Volume;
  InitializeListHead(&Driver->ScheduledLink);
  PreprocessDepex(Driver);
  InsertTailList(&DiscoveredList, &Driver->Link);
  RequestDispatch = TRUE;
}

} // namespace

EFI_STATUS ScanFirmwareVolume(EFI_FIRMWARE_VOLUME_HEADER *Volume) {
  if (IsKnownVolume(Volume)) {
    return EFI_SUCCESS;
  }
  auto *Known = static_cast<KNOWN_FV_RECORD *>(AllocateZeroPool(sizeof(KNOWN_FV_RECORD)));
  if (Known == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Known->Signature = KNOWN_FV_SIGNATURE;
  Known->FwVolHeader = Volume;
  InsertTailList(&KnownFvList, &Known->Link);

  // Volumes nested in files come first, so their drivers are discovered first.
  EFI_FFS_FILE_HEADER *File = nullptr;
  while (!EFI_ERROR(FindNextFileOfType(EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, Volume, &File))) {
    BOOLEAN PassOn = FALSE;
    EFI_STATUS Status = ScanNestedVolume(File, &PassOn);
    if (PassOn) {
      break;
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }

  constexpr EFI_FV_FILETYPE DriverFileTypes[] = {EFI_FV_FILETYPE_MM, EFI_FV_FILETYPE_MM_STANDALONE};
  for (EFI_FV_FILETYPE Type : DriverFileTypes) {
    File = nullptr;
    while (!EFI_ERROR(FindNextFileOfType(Type, Volume, &File))) {
      VOID *Pe32 = nullptr;
      UINT32 Pe32Size = 0;
      UINT32 Pe32HeaderSize = 0;
      if (EFI_ERROR(FindFileSection(EFI_SECTION_PE32, File, &Pe32, &Pe32Size, &Pe32HeaderSize))) {
        break;
      }
      VOID *Depex = nullptr;
      UINT32 DepexSize = 0;
      UINT32 DepexHeaderSize = 0;
      if (EFI_ERROR(
              FindFileSection(EFI_SECTION_MM_DEPEX, File, &Depex, &DepexSize, &DepexHeaderSize))) {
        continue;
      }
      AddDriver(Volume, File, Pe32, Pe32Size, Pe32HeaderSize, Depex, DepexSize, DepexHeaderSize);
    }
  }
  return EFI_SUCCESS;
}

void ScheduleDriver(MM_DRIVER_RECORD *Driver) {
  // No longer dependent before the drivers around it are looked at: files
  // that share a name and wait to run before it would otherwise schedule
  // each other without end.
  Driver->Dependent = 0;
  for (MM_DRIVER_RECORD &Before : LIST_RECORDS(&DiscoveredList, MM_DRIVER_RECORD, Link)) {
    if (Before.Before && Before.Dependent && &Before != Driver &&
        CompareGuid(&Before.BeforeAfterGuid, &Driver->FileName)) {
      ScheduleDriver(&Before);
    }
  }
  Driver->Scheduled = 1;
  InsertTailList(&ScheduledQueue, &Driver->ScheduledLink);
  for (MM_DRIVER_RECORD &After : LIST_RECORDS(&DiscoveredList, MM_DRIVER_RECORD, Link)) {
    if (After.After && After.Dependent && &After != Driver &&
        CompareGuid(&After.BeforeAfterGuid, &Driver->FileName)) {
      ScheduleDriver(&After);
    }
  }
}

void RunDispatcher() {
  DispatcherRunning = TRUE;
  BOOLEAN Scheduled;
  do {
    while (!IsListEmpty(&ScheduledQueue)) {
      MM_DRIVER_RECORD *Driver =
          RECORD_OF(ScheduledQueue.ForwardLink, MM_DRIVER_RECORD, ScheduledLink);
      RemoveEntryList(&Driver->ScheduledLink);
      Driver->Scheduled = 0;
      Driver->Initialized = 1;
      if (EFI_ERROR(LoadDriverImage(Driver))) {
        continue;
      }
      // A driver runs to completion before the next one is loaded.
      EFI_STATUS Status = ImageBindingCallEntry(Driver->EntryPoint, Driver->ImageHandle, gMmst);
      if (EFI_ERROR(Status)) {
        // Loading made the code read-only: the pages go back to the
        // allocator as ordinary data, or the next pool block there faults.
        (void)ChangePagePermissions(Driver->ImageBuffer,
                                    static_cast<UINT64>(Driver->NumberOfPages) * EFI_PAGE_SIZE,
                                    MEMORY_PERMISSION_READ_WRITE | MEMORY_PERMISSION_EXECUTE_NEVER);
        (void)gMmst->MmFreePages(Driver->ImageBuffer, Driver->NumberOfPages);
      }
    }
    Scheduled = FALSE;
    for (MM_DRIVER_RECORD &Driver : LIST_RECORDS(&DiscoveredList, MM_DRIVER_RECORD, Link)) {
      if (Driver.Dependent && EvaluateDepex(&Driver)) {
        Scheduled = TRUE;
      }
    }
  } while (Scheduled);

  RequestDispatch = FALSE;
  for (MM_DRIVER_RECORD &Driver : LIST_RECORDS(&DiscoveredList, MM_DRIVER_RECORD, Link)) {
    if (!Driver.Initialized) {
      RequestDispatch = TRUE;
    }
  }
  DispatcherRunning = FALSE;
}

void InitializeDispatcher() {
  InitializeListHead(&KnownFvList);
  InitializeListHead(&DiscoveredList);
  InitializeListHead(&ScheduledQueue);
  RequestDispatch = FALSE;
  DispatcherRunning = FALSE;
  ResetDepexStack();
}

} // namespace Halvard
