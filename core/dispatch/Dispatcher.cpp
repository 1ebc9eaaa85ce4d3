/*
 * Finds driver files in firmware volumes, decides when each may run, and calls their entry points.
 * ScanFirmwareVolume fills DiscoveredList with dependent records; RunDispatcher evaluates their
 * expressions, and ScheduleDriver moves those that hold to ScheduledQueue, from which they are
 * loaded and started. A record stays on DiscoveredList after it has run, and its flags tell its
 * state. The lists and flags are shared by the whole core, so InitializeDispatcher must come
 * before the first scan of a start-up.
 */
#include "core/dispatch/Dispatcher.h"

#include "Ffa.h"
#include "ImageBinding.h"
#include "base/BaseMemory.h"
#include "base/Guid.h"
#include "base/LinkedList.h"
#include "core/dispatch/Depex.h"
#include "core/dispatch/DriverImage.h"
#include "core/dispatch/FirmwareVolumeWalk.h"
#include "core/dispatch/NestedVolume.h"
#include "core/loader/PagePermissions.h"
#include "core/services/Allocator.h"
#include "core/services/CoreServices.h"

namespace Halvard {

constinit LIST_ENTRY KnownFvList = {&KnownFvList, &KnownFvList};
constinit LIST_ENTRY DiscoveredList = {&DiscoveredList, &DiscoveredList};
constinit LIST_ENTRY ScheduledQueue = {&ScheduledQueue, &ScheduledQueue};
// Set when a driver is recorded, and worked out anew at the end of RunDispatcher.
constinit BOOLEAN RequestDispatch = FALSE;
constinit BOOLEAN DispatcherRunning = FALSE;

namespace {

// Volumes are told apart by address, not by content.
BOOLEAN IsKnownVolume(const EFI_FIRMWARE_VOLUME_HEADER *Volume) {
  for (KNOWN_FV_RECORD &Known : LIST_RECORDS(&KnownFvList, KNOWN_FV_RECORD, Link)) {
    if (Known.FwVolHeader == Volume) {
      return TRUE;
    }
  }
  return FALSE;
}

// The sizes passed in include the section headers, so each must be at least its header size or the
// data length would wrap. If no record can be allocated, the lists and RequestDispatch stay as
// they were.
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
  // Must follow the Depex fields, which it reads, and marks the record dependent before it becomes
  // visible on the list.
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
  // Listed before its contents are walked, so a scan that meets the same volume again returns at
  // once.
  InsertTailList(&KnownFvList, &Known->Link);

  // Volumes nested in files come first, so their drivers are discovered first.
  EFI_FFS_FILE_HEADER *File = nullptr;
  while (!EFI_ERROR(FindNextFileOfType(EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, Volume, &File))) {
    const NESTED_VOLUME_RESULT Nested = ScanNestedVolume(File);
    // Ends only the search for nested volumes; this volume's own driver files are still recorded
    // below.
    if (Nested.Outcome == NestedVolumePassedOn) {
      break;
    }
    if (Nested.Outcome == NestedVolumeFailed) {
      return Nested.Status;
    }
  }

  // The types are walked one after the other, so all files of the first type are discovered before
  // any of the second, wherever they lie in the volume.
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

// Works depth first: drivers that name this one in BEFORE are queued, then the driver itself, then
// those that name it in AFTER. With B before X and A after X, scheduling X queues B, X, A. The
// same holds for drivers attached to B or A, through the recursion.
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

// Alternates between draining the queue and evaluating the waiting expressions, since an entry
// point may install the protocol another driver waits for. It ends after a pass that schedules
// nothing.
void RunDispatcher() {
  DispatcherRunning = TRUE;
  BOOLEAN Scheduled;
  do {
    while (!IsListEmpty(&ScheduledQueue)) {
      MM_DRIVER_RECORD *Driver =
          RECORD_OF(ScheduledQueue.ForwardLink, MM_DRIVER_RECORD, ScheduledLink);
      RemoveEntryList(&Driver->ScheduledLink);
      Driver->Scheduled = 0;
      // Set before loading, so a driver whose load or entry fails is not tried again and does not
      // count as waiting below.
      Driver->Initialized = 1;
      if (EFI_ERROR(LoadDriverImage(Driver))) {
        continue;
      }
      // A driver runs to completion before the next one is loaded.
      EFI_STATUS Status = ImageBindingCallEntry(Driver->EntryPoint, Driver->ImageHandle, gMmst);
      if (EFI_ERROR(Status)) {
        // Loading made the code read-only: the pages go back to the
        // allocator as ordinary data, or the next pool block there faults.
        // Best effort: a failed driver has nobody to report to.
        (void)ChangePagePermissions(Driver->ImageBuffer,
                                    static_cast<UINT64>(Driver->NumberOfPages) * EFI_PAGE_SIZE,
                                    MEMORY_PERMISSION_READ_WRITE | MEMORY_PERMISSION_EXECUTE_NEVER);
        (void)gMmst->MmFreePages(Driver->ImageBuffer, Driver->NumberOfPages);
      }
    }
    Scheduled = FALSE;
    for (MM_DRIVER_RECORD &Driver : LIST_RECORDS(&DiscoveredList, MM_DRIVER_RECORD, Link)) {
      // Dependent is tested afresh for each record, because scheduling an earlier one may already
      // have queued this one through BEFORE or AFTER.
      if (Driver.Dependent && EvaluateDepex(&Driver)) {
        Scheduled = TRUE;
      }
    }
  } while (Scheduled);

  RequestDispatch = FALSE;
  // Drivers whose expressions do not hold yet keep the request standing, so a later dispatch can
  // try them again.
  for (MM_DRIVER_RECORD &Driver : LIST_RECORDS(&DiscoveredList, MM_DRIVER_RECORD, Link)) {
    if (!Driver.Initialized) {
      RequestDispatch = TRUE;
    }
  }
  DispatcherRunning = FALSE;
}

// Empties the list heads without visiting or freeing the old records.
void InitializeDispatcher() {
  InitializeListHead(&KnownFvList);
  InitializeListHead(&DiscoveredList);
  InitializeListHead(&ScheduledQueue);
  RequestDispatch = FALSE;
  DispatcherRunning = FALSE;
  ResetDepexStack();
}

} // namespace Halvard
