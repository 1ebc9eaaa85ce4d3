// Compaction of the working area through the spare area. The order of the
// device steps keeps one valid copy across a reset: the spare image is marked
// valid before the old area is marked invalid, the old area is marked invalid
// before its blocks are erased, and the new area is marked valid only once
// all its blocks are written.

#include "base/BaseMemory.h"
#include "base/CheckedMath.h"
#include "ftw/FtwDriver.h"

namespace Ferrow {

namespace {

// Where the working area's AreaState lies in the spare area's image of it.
EFI_STATUS SetSpareImageStateBit(FTW_DRIVER_DATA *Device, UINTN AreaOffset, UINT8 Bit) {
  return SetStateBit(Device->SpareFvb, Device->SpareBlockSize,
                     Device->SpareStartLba + Device->WorkAreaLbaInSpare,
                     Device->WorkAreaOffsetInSpare + AreaOffset, Bit);
}

UINTN WorkBlocksSize(const FTW_DRIVER_DATA *Device) {
  return Device->WorkBlockCount * Device->WorkBlockSize;
}

// The working area's place inside an image of the work blocks.
UINTN WorkAreaInWorkBlocks(const FTW_DRIVER_DATA *Device) {
  return static_cast<UINTN>(Device->WorkAreaLba - Device->WorkBlockStartLba) *
             Device->WorkBlockSize +
         Device->WorkAreaOffset;
}

constexpr UINTN AREA_STATE_OFFSET = offsetof(FTW_WORK_AREA_HEADER, AreaState);
constexpr UINT8 AREA_STATE_BOTH = AREA_STATE_VALID | AREA_STATE_INVALID;

} // namespace

EFI_STATUS ReclaimWorkArea(FTW_DRIVER_DATA *Device, BOOLEAN PreserveLast) {
  PoolBuffer Image;
  if (EFI_ERROR(PoolBuffer::Allocate(gMmst, WorkBlocksSize(Device), &Image))) {
    return EFI_OUT_OF_RESOURCES;
  }
  ZeroMem(Image.Get(), WorkBlocksSize(Device));
  if (EFI_ERROR(ReadBlocks(Device->WorkFvb, Device->WorkBlockSize, Device->WorkBlockStartLba,
                           WorkBlocksSize(Device), Image.Get<UINT8>()))) {
    return EFI_ABORTED;
  }

  // The new area: the header as it stands in the copy, erased bytes, and the
  // open set (with every flag as it is) right after the header.
  UINT8 *NewArea = Image.Get<UINT8>() + WorkAreaInWorkBlocks(Device);
  SetMem(NewArea, Device->WorkAreaSize, 0xFF);
  CopyMem(NewArea, Device->WorkHeader, FTW_WORK_AREA_HEADER_SIZE);
  if (PreserveLast &&
      !EFI_ERROR(FindLastHeader(Device->WorkAreaCopy, Device->WorkAreaSize, &Device->LastHeader))) {
    const FTW_WRITE_HEADER Open = ReadWriteHeader(Device->LastHeader);
    if (FtwFlagSet(Open.HeaderState, HDR_STATE_ALLOCATED) &&
        !FtwFlagSet(Open.HeaderState, HDR_STATE_COMPLETE)) {
      // FindLastHeader only returns an open set that fits in the area.
      CopyMem(NewArea + FTW_WORK_AREA_HEADER_SIZE, Device->LastHeader,
              static_cast<UINTN>(WriteSetSizeOf(Open)));
    }
  }
  CopyMem(Device->WorkAreaCopy, NewArea, Device->WorkAreaSize);
  (void)FindLastHeader(Device->WorkAreaCopy, Device->WorkAreaSize, &Device->LastHeader);
  (void)FindLastRecord(Device->WorkAreaCopy, Device->WorkAreaSize, Device->LastHeader,
                       &Device->LastRecord);
  NewArea[AREA_STATE_OFFSET] |= AREA_STATE_BOTH;

  PoolBuffer Backup;
  RETURN_IF_ERROR(BackUpSpare(Device, &Backup));
  RETURN_IF_ERROR(StageInSpare(Device, Image.Get<UINT8>(), WorkBlocksSize(Device)));
  Image.Reset();

  if (EFI_ERROR(SetSpareImageStateBit(Device, AREA_STATE_OFFSET, AREA_STATE_VALID))) {
    return EFI_ABORTED;
  }
  if (EFI_ERROR(SetWorkAreaStateBit(Device, Device->WorkHeader + AREA_STATE_OFFSET,
                                    AREA_STATE_INVALID))) {
    return EFI_ABORTED;
  }

  RETURN_IF_ERROR(CopySpareToWorkBlocks(Device));

  return RestoreSpare(Device, Backup);
}

EFI_STATUS CopySpareToWorkBlocks(FTW_DRIVER_DATA *Device) {
  PoolBuffer Buffer;
  if (EFI_ERROR(PoolBuffer::Allocate(gMmst, Device->SpareLength, &Buffer))) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The spare image counts as valid before the work blocks are touched,
  // whether or not the caller marked it.
  (void)SetSpareImageStateBit(Device, AREA_STATE_OFFSET, AREA_STATE_VALID);
  RETURN_IF_ERROR(ReadBlocks(Device->SpareFvb, Device->SpareBlockSize, Device->SpareStartLba,
                             Device->SpareLength, Buffer.Get<UINT8>()));

  // Whatever header the image carries, the template goes back, with both
  // flags unset until every block is written.
  UINT8 *ImageHeader = Buffer.Get<UINT8>() +
                       static_cast<UINTN>(Device->WorkAreaLbaInSpare) * Device->SpareBlockSize +
                       Device->WorkAreaOffsetInSpare;
  CopyMem(ImageHeader, WORK_AREA_HEADER_TEMPLATE.Bytes, FTW_WORK_AREA_HEADER_SIZE);
  ImageHeader[AREA_STATE_OFFSET] |= AREA_STATE_BOTH;

  if (EFI_ERROR(SetWorkAreaStateBit(Device, Device->WorkHeader + AREA_STATE_OFFSET,
                                    AREA_STATE_INVALID)) ||
      EFI_ERROR(
          EraseBlockRange(Device->WorkFvb, Device->WorkBlockStartLba, Device->WorkBlockCount))) {
    return EFI_ABORTED;
  }
  RETURN_IF_ERROR(WriteBlocks(Device->WorkFvb, Device->WorkBlockSize, Device->WorkBlockStartLba,
                              WorkBlocksSize(Device), Buffer.Get<UINT8>()));
  Buffer.Reset();

  if (EFI_ERROR(SetStateBit(Device->WorkFvb, Device->WorkBlockSize, Device->WorkAreaLba,
                            Device->WorkAreaOffset + AREA_STATE_OFFSET, AREA_STATE_VALID))) {
    return EFI_ABORTED;
  }
  UINT8 &State = Device->WorkHeader[AREA_STATE_OFFSET];
  State = static_cast<UINT8>((State | AREA_STATE_INVALID) & ~AREA_STATE_VALID);
  return EFI_SUCCESS;
}

} // namespace Ferrow
