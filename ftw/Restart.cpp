// After a write was interrupted: finishing it from its spare image, giving
// it up, reporting it, and the start-up recovery that does whichever a reset
// left to do.
//
// A write set without records (RecordCount 0) has no record slot: nothing
// here reads or writes a record for it. Such a set is finished the moment it
// is reserved, so it is reported and closed like a set whose records are all
// done.

#include "base/BaseMemory.h"
#include "base/CheckedMath.h"
#include "base/Guid.h"
#include "ftw/FtwDriver.h"

namespace Ferrow {

namespace {

bool HeaderFlag(const UINT8 *Header, UINT8 Flag) {
  return Header != nullptr && FtwFlagSet(Header[0], Flag);
}

bool RecordFlag(const UINT8 *Record, UINT8 Flag) {
  return Record != nullptr && FtwFlagSet(Record[0], Flag);
}

// An open set whose records are all done but which is not yet marked
// complete, or one that never had a record.
bool FinishedButOpen(const UINT8 *Header, const UINT8 *Record) {
  if (!HeaderFlag(Header, HDR_STATE_ALLOCATED) || HeaderFlag(Header, HDR_STATE_COMPLETE)) {
    return false;
  }
  return Record == nullptr ||
         (RecordFlag(Record, REC_STATE_TARGET_DONE) && IsLastRecord(Header, Record));
}

// An open set whose first record never got a spare image.
bool NeverStaged(const UINT8 *Header, const UINT8 *Record) {
  return HeaderFlag(Header, HDR_STATE_ALLOCATED) && Record != nullptr &&
         !RecordFlag(Record, REC_STATE_SPARE_DONE) && IsFirstRecord(Header, Record);
}

bool ErasedFrom(const UINT8 *Bytes, UINT64 Position, UINTN Size) {
  for (UINT64 Index = Position; Index < Size; Index++) {
    if (Bytes[Index] != 0xFF) {
      return false;
    }
  }
  return true;
}

// The instance behind This, its working area just read back.
[[nodiscard]] EFI_STATUS RefreshedDevice(const MM_FTW_PROTOCOL *This, FTW_DRIVER_DATA **Device) {
  *Device = DeviceOf(This);
  if (*Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_ERROR(RefreshWorkArea(*Device)) ? EFI_ABORTED : EFI_SUCCESS;
}

} // namespace

EFI_STATUS ResumeWrite(const MM_FTW_PROTOCOL *This, EFI_HANDLE FvbHandle) {
  FTW_DRIVER_DATA *Device = nullptr;
  RETURN_IF_ERROR(RefreshedDevice(This, &Device));
  const UINT8 *Header = Device->LastHeader;
  const UINT8 *Record = Device->LastRecord;
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = nullptr;
  if (EFI_ERROR(FvbOfHandle(FvbHandle, &Fvb))) {
    return EFI_NOT_FOUND;
  }
  FVB_GEOMETRY Geometry = {};
  RETURN_IF_ERROR(GetFvbGeometry(Fvb, &Geometry));
  if (HeaderFlag(Header, HDR_STATE_COMPLETE) || Record == nullptr ||
      RecordFlag(Record, REC_STATE_TARGET_DONE)) {
    return EFI_ACCESS_DENIED;
  }
  if (!RecordFlag(Record, REC_STATE_SPARE_DONE)) {
    return EFI_ABORTED;
  }
  if (EFI_ERROR(CompleteRecord(Device, Fvb, Geometry.BlockSize)) || EFI_ERROR(EraseSpare(Device))) {
    return EFI_ABORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS AbandonWrite(const MM_FTW_PROTOCOL *This) {
  FTW_DRIVER_DATA *Device = nullptr;
  RETURN_IF_ERROR(RefreshedDevice(This, &Device));
  UINT8 *Header = Device->LastHeader;
  if (!HeaderFlag(Header, HDR_STATE_ALLOCATED) || HeaderFlag(Header, HDR_STATE_COMPLETE)) {
    return EFI_NOT_FOUND;
  }
  // The records are left as they are: the unfinished ones are never resumed.
  if (EFI_ERROR(SetWorkAreaStateBit(Device, Header, HDR_STATE_COMPLETE))) {
    return EFI_ABORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS QueryLastWrite(const MM_FTW_PROTOCOL *This, EFI_GUID *OwnerId, EFI_LBA *Lba,
                          UINTN *Offset, UINTN *Length, UINTN *PrivateSize, VOID *PrivateData,
                          BOOLEAN *Complete) {
  FTW_DRIVER_DATA *Device = nullptr;
  RETURN_IF_ERROR(RefreshedDevice(This, &Device));
  const UINT8 *Header = Device->LastHeader;
  const UINT8 *Record = Device->LastRecord;
  if (FinishedButOpen(Header, Record)) {
    (void)AbandonWrite(This);
    *Complete = TRUE;
    return EFI_NOT_FOUND;
  }
  if (!HeaderFlag(Header, HDR_STATE_ALLOCATED)) {
    *Complete = TRUE;
    return EFI_NOT_FOUND;
  }
  const FTW_WRITE_HEADER Set = ReadWriteHeader(Header);
  if (Record == nullptr) {
    *Complete = TRUE;
    return EFI_NOT_FOUND;
  }
  if (!RecordFlag(Record, REC_STATE_SPARE_DONE)) {
    if (IsFirstRecord(Header, Record)) {
      (void)AbandonWrite(This);
      *Complete = TRUE;
      return EFI_NOT_FOUND;
    }
    // The record before it finished: an allocated set lies inside the area.
    Record -= FTW_RECORD_SIZE + static_cast<UINT32>(Set.PrivateSize);
  }

  const FTW_WRITE_RECORD Fields = ReadWriteRecord(Record);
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
  CopyMem(PrivateData, Record + FTW_RECORD_SIZE, static_cast<UINT32>(Set.PrivateSize));
  return EFI_SUCCESS;
}

void RecoverAtStart(FTW_DRIVER_DATA *Device) {
  const MM_FTW_PROTOCOL *This = &Device->Protocol;
  (void)RefreshWorkArea(Device);

  if (!IsWorkAreaValid(Device->WorkHeader)) {
    const EFI_STATUS Read =
        ReadAreaBytes(Device->SpareFvb, Device->SpareBlockSize,
                      Device->SpareStartLba + Device->WorkAreaLbaInSpare,
                      Device->WorkAreaOffsetInSpare, Device->WorkAreaSize, Device->WorkAreaCopy);
    if (!EFI_ERROR(Read) && IsWorkAreaValid(Device->WorkHeader)) {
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

  if (NeverStaged(Device->LastHeader, Device->LastRecord)) {
    (void)AbandonWrite(This);
  }
  if (FinishedButOpen(Device->LastHeader, Device->LastRecord)) {
    (void)AbandonWrite(This);
  }

  // Anything but erased bytes after the last set: compact. A last set that
  // reaches past the area counts as a full one.
  if (Device->LastHeader != nullptr) {
    UINT64 Position = AreaOffsetOf(Device, Device->LastHeader);
    if (Device->LastHeader[0] != 0xFF &&
        !CheckedAdd<uint64_t>(Position, WriteSetSizeOf(ReadWriteHeader(Device->LastHeader)),
                              &Position)) {
      Position = UINT64_MAX;
    }
    if (Position > Device->WorkAreaSize ||
        !ErasedFrom(Device->WorkAreaCopy, Position, Device->WorkAreaSize)) {
      (void)ReclaimWorkArea(Device, TRUE);
    }
  }

  // Reset between the spare image and the end of the target's rewrite.
  if (Device->LastHeader != nullptr && !HeaderFlag(Device->LastHeader, HDR_STATE_COMPLETE) &&
      RecordFlag(Device->LastRecord, REC_STATE_SPARE_DONE)) {
    const FTW_WRITE_RECORD Fields = ReadWriteRecord(Device->LastRecord);
    if (RecordFlag(Device->LastRecord, REC_STATE_BOOT_BLOCK)) {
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
}

} // namespace Ferrow
