// After a write was interrupted: finishing it from its spare image, giving
// it up, reporting it, and the start-up recovery that does whichever a reset
// left to do.
//
// A write set without records (RecordCount 0) has no record slot: nothing
// here reads or writes a record for it. Such a set is finished the moment it
// is reserved, so it is reported and closed like a set whose records are all
// done.

#include "ftw/Restart.h"

#include "base/BaseMemory.h"
#include "base/CheckedMath.h"
#include "base/Guid.h"
#include "ftw/BootBlock.h"
#include "ftw/FvbLookup.h"
#include "ftw/Reclaim.h"
#include "ftw/SafeWrite.h"
#include "ftw/WorkAreaAccess.h"
#include "ftw/WorkAreaFormat.h"

namespace Ferrow {

namespace {

// The instance behind This, its working area just read back.
[[nodiscard]] EFI_STATUS RefreshedDevice(const MM_FTW_PROTOCOL *This, FTW_DRIVER_DATA **Device) {
  *Device = DeviceOf(This);
  if (*Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  RETURN_STATUS_IF_ERROR(RefreshWorkArea(*Device), EFI_ABORTED);
  return EFI_SUCCESS;
}

// Anything but erased bytes after the last set: compact.
void CompactStrayBytes(FTW_DRIVER_DATA *Device) {
  if (FtwFormat::StrayBytesAfterLastSet(LastWriteOf(Device))) {
    (void)ReclaimWorkArea(Device, TRUE);
  }
}

// Reset between the spare image and the end of the target's rewrite: the
// write is finished from the spare image, and its set closed.
void ResumeStagedWrite(FTW_DRIVER_DATA *Device) {
  const MM_FTW_PROTOCOL *This = &Device->Protocol;
  const FTW_LAST_WRITE Last = LastWriteOf(Device);
  FTW_WRITE_RECORD Fields;
  if (!FtwFormat::AwaitsCopy(Last) || EFI_ERROR(ReadWriteRecord(Last.Area, Last.Record, &Fields))) {
    return;
  }
  if (Last.RecordFlag(REC_STATE_BOOT_BLOCK)) {
    (void)CopySpareToBootBlock(Device);
  } else {
    const EFI_PHYSICAL_ADDRESS Address =
        static_cast<UINT32>(Device->SpareBase + static_cast<UINT64>(Fields.SpareRelativeOffset));
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = nullptr;
    if (EFI_HANDLE Handle = FindFvbByAddress(Address, &Fvb); Handle != nullptr) {
      (void)ResumeWrite(This, Handle);
    }
  }
  (void)AbandonWrite(This);
}

} // namespace

EFI_STATUS ResumeWrite(const MM_FTW_PROTOCOL *This, EFI_HANDLE FvbHandle) {
  FTW_DRIVER_DATA *Device = nullptr;
  RETURN_IF_ERROR(RefreshedDevice(This, &Device));
  const FTW_LAST_WRITE Last = LastWriteOf(Device);
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = nullptr;
  RETURN_STATUS_IF_ERROR(FvbOfHandle(FvbHandle, &Fvb), EFI_NOT_FOUND);
  FVB_GEOMETRY Geometry = {};
  RETURN_IF_ERROR(GetFvbGeometry(Fvb, &Geometry));
  if (Last.HeaderFlag(HDR_STATE_COMPLETE) || !Last.HasRecord() ||
      Last.RecordFlag(REC_STATE_TARGET_DONE)) {
    return EFI_ACCESS_DENIED;
  }
  if (!Last.RecordFlag(REC_STATE_SPARE_DONE)) {
    return EFI_ABORTED;
  }
  RETURN_STATUS_IF_ERROR(CompleteRecord(Device, Fvb, Geometry.BlockSize), EFI_ABORTED);
  RETURN_STATUS_IF_ERROR(EraseSpare(Device), EFI_ABORTED);
  return EFI_SUCCESS;
}

EFI_STATUS AbandonWrite(const MM_FTW_PROTOCOL *This) {
  FTW_DRIVER_DATA *Device = nullptr;
  RETURN_IF_ERROR(RefreshedDevice(This, &Device));
  if (!LastWriteOf(Device).IsOpen()) {
    return EFI_NOT_FOUND;
  }
  // The records are left as they are: the unfinished ones are never resumed.
  RETURN_STATUS_IF_ERROR(SetWorkAreaStateBit(Device, Device->LastHeader, HDR_STATE_COMPLETE),
                         EFI_ABORTED);
  return EFI_SUCCESS;
}

EFI_STATUS QueryLastWrite(const MM_FTW_PROTOCOL *This, EFI_GUID *OwnerId, EFI_LBA *Lba,
                          UINTN *Offset, UINTN *Length, UINTN *PrivateSize, VOID *PrivateData,
                          BOOLEAN *Complete) {
  FTW_DRIVER_DATA *Device = nullptr;
  RETURN_IF_ERROR(RefreshedDevice(This, &Device));
  const FTW_LAST_WRITE Last = LastWriteOf(Device);
  if (FtwFormat::FinishedButOpen(Last)) {
    (void)AbandonWrite(This);
    *Complete = TRUE;
    return EFI_NOT_FOUND;
  }
  FTW_WRITE_HEADER Set;
  if (!Last.HeaderFlag(HDR_STATE_ALLOCATED) || !Last.HasRecord() ||
      EFI_ERROR(ReadWriteHeader(Last.Area, Last.Header, &Set))) {
    *Complete = TRUE;
    return EFI_NOT_FOUND;
  }
  UINT64 Record = Last.Record;
  if (!Last.RecordFlag(REC_STATE_SPARE_DONE)) {
    if (IsFirstRecord(Last.Header, Last.Record)) {
      (void)AbandonWrite(This);
      *Complete = TRUE;
      return EFI_NOT_FOUND;
    }
    // The record before it finished.
    Record -= FTW_RECORD_SIZE + static_cast<UINT32>(Set.PrivateSize);
  }

  FTW_WRITE_RECORD Fields;
  RETURN_STATUS_IF_ERROR(ReadWriteRecord(Last.Area, Record, &Fields), EFI_ABORTED);
  CopyGuid(OwnerId, &Set.OwnerId);
  *Lba = Fields.Lba;
  *Offset = static_cast<UINT32>(Fields.Offset);
  *Length = static_cast<UINT32>(Fields.Length);
  *Complete = FtwFlagSet(Fields.RecordState, REC_STATE_TARGET_DONE) ? TRUE : FALSE;

  const UINTN Room = *PrivateSize;
  *PrivateSize = static_cast<UINT32>(Set.PrivateSize);
  if (Room < Set.PrivateSize) {
    return EFI_BUFFER_TOO_SMALL;
  }
  // An allocated set lies inside the area, its private bytes with it.
  RETURN_STATUS_IF_ERROR(Last.Area.CopyOut(static_cast<UINTN>(Record) + FTW_RECORD_SIZE,
                                           PrivateData, static_cast<UINT32>(Set.PrivateSize)),
                         EFI_ABORTED);
  return EFI_SUCCESS;
}

void RecoverAtStart(FTW_DRIVER_DATA *Device) {
  const MM_FTW_PROTOCOL *This = &Device->Protocol;
  (void)RefreshWorkArea(Device);

  if (!IsWorkAreaValid(WorkAreaView(Device))) {
    const EFI_STATUS Read =
        ReadAreaBytes(Device->SpareFvb, Device->SpareBlockSize,
                      Device->SpareStartLba + Device->WorkAreaLbaInSpare,
                      Device->WorkAreaOffsetInSpare, Device->WorkAreaSize, Device->WorkAreaCopy);
    if (!EFI_ERROR(Read) && IsWorkAreaValid(WorkAreaView(Device))) {
      // A replacement of the work blocks was cut short: finish it, and close
      // the set that was open during it.
      (void)CopySpareToWorkBlocks(Device);
      (void)AbandonWrite(This);
      (void)RefreshWorkArea(Device);
    } else {
      // Neither copy is valid (a freshly formatted store): a new, empty area.
      SetMem(Device->WorkAreaCopy, Device->WorkAreaSize, 0xFF);
      CopyMem(Device->WorkHeader, WORK_AREA_HEADER_TEMPLATE.Bytes, FTW_WORK_AREA_HEADER_SIZE);
      (void)ReclaimWorkArea(Device, FALSE);
    }
  }

  if (FtwFormat::NeverStaged(LastWriteOf(Device))) {
    (void)AbandonWrite(This);
  }
  if (FtwFormat::FinishedButOpen(LastWriteOf(Device))) {
    (void)AbandonWrite(This);
  }

  // A staged write is finished before any compaction: a compaction stages
  // the working area's image in the spare area, over the image the write
  // waits on, and a reset there would leave the write nothing to finish from.
  ResumeStagedWrite(Device);
  CompactStrayBytes(Device);
}

} // namespace Ferrow
