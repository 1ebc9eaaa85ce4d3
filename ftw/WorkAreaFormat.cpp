// The working area's copy: its view, the last write found in it, and the
// refresh from the device.

#include "ftw/WorkAreaFormat.h"

#include "base/BaseMemory.h"
#include "ftw/Reclaim.h"
#include "ftw/WorkAreaAccess.h"

namespace Ferrow {

ByteView WorkAreaView(const FTW_DRIVER_DATA *Device) {
  return ByteView(Device->WorkAreaCopy, Device->WorkAreaSize);
}

UINTN AreaOffsetOf(const FTW_DRIVER_DATA *Device, const UINT8 *P) {
  return P == nullptr ? FTW_NO_POSITION : static_cast<UINTN>(P - Device->WorkAreaCopy);
}

UINT8 *AreaPointerAt(FTW_DRIVER_DATA *Device, UINTN Offset) {
  return Offset == FTW_NO_POSITION ? nullptr : Device->WorkAreaCopy + Offset;
}

EFI_STATUS FindLastWrite(FTW_DRIVER_DATA *Device) {
  const ByteView Area = WorkAreaView(Device);
  UINTN Header = FTW_NO_POSITION;
  UINTN Record = FTW_NO_POSITION;
  const EFI_STATUS HeaderStatus = FindLastHeader(Area, &Header);
  const EFI_STATUS RecordStatus = FindLastRecord(Area, Header, &Record);
  Device->LastHeader = AreaPointerAt(Device, Header);
  Device->LastRecord = AreaPointerAt(Device, Record);
  return EFI_ERROR(HeaderStatus) ? HeaderStatus : RecordStatus;
}

FTW_LAST_WRITE LastWriteOf(const FTW_DRIVER_DATA *Device) {
  return {WorkAreaView(Device), AreaOffsetOf(Device, Device->LastHeader),
          AreaOffsetOf(Device, Device->LastRecord)};
}

EFI_STATUS RefreshWorkArea(FTW_DRIVER_DATA *Device) {
  auto ReadArea = [Device] {
    return ReadAreaBytes(Device->WorkFvb, Device->WorkBlockSize, Device->WorkAreaLba,
                         Device->WorkAreaOffset, Device->WorkAreaSize, Device->WorkAreaCopy);
  };

  SetMem(Device->WorkAreaCopy, Device->WorkAreaSize, 0xFF);
  RETURN_STATUS_IF_ERROR(ReadArea(), EFI_ABORTED);
  EFI_STATUS Status = FindLastWrite(Device);
  if (!EFI_ERROR(Status) &&
      Device->WorkAreaSize - AreaOffsetOf(Device, Device->LastHeader) < FTW_MIN_FREE_SPACE) {
    Status = EFI_ABORTED;
  }
  if (EFI_ERROR(Status)) {
    // No room left, or a record past the area: compact, keeping the open set.
    RETURN_STATUS_IF_ERROR(ReclaimWorkArea(Device, TRUE), EFI_ABORTED);
    RETURN_STATUS_IF_ERROR(ReadArea(), EFI_ABORTED);
    RETURN_STATUS_IF_ERROR(FindLastWrite(Device), EFI_ABORTED);
  }
  return EFI_SUCCESS;
}

} // namespace Ferrow
