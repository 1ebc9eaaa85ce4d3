// Compaction of the working area through the spare area. The order of the
// device steps keeps one valid copy across a reset: the spare image is marked
// valid before the old area is marked invalid, the old area is marked invalid
// before its blocks are erased, and the new area is marked valid only once
// all its blocks are written.

#include "ftw/Reclaim.h"

#include "base/BaseMemory.h"
#include "base/PoolBuffer.h"
#include "ftw/SafeWrite.h"
#include "ftw/WorkAreaAccess.h"
#include "ftw/WorkAreaFormat.h"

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
  RETURN_STATUS_IF_ERROR(PoolBuffer::Allocate(gMmst, WorkBlocksSize(Device), &Image),
                         EFI_OUT_OF_RESOURCES);
  ZeroMem(Image.Get(), WorkBlocksSize(Device));
  RETURN_STATUS_IF_ERROR(ReadBlocks(Device->WorkFvb, Device->WorkBlockSize,
                                    Device->WorkBlockStartLba, WorkBlocksSize(Device),
                                    Image.Get<UINT8>()),
                         EFI_ABORTED);

  // The new area: the header as it stands in the copy, erased bytes, and the
  // open set (with every flag as it is) right after the header.
  const ByteView Area = WorkAreaView(Device);
  UINT8 *NewArea = Image.Get<UINT8>() + WorkAreaInWorkBlocks(Device);
  SetMem(NewArea, Device->WorkAreaSize, 0xFF);
  CopyMem(NewArea, Device->WorkHeader, FTW_WORK_AREA_HEADER_SIZE);
  UINTN Last = FTW_NO_POSITION;
  FTW_WRITE_HEADER Open;
  if (PreserveLast && !EFI_ERROR(FindLastHeader(Area, &Last)) &&
      !EFI_ERROR(ReadWriteHeader(Area, Last, &Open)) &&
      FtwFlagSet(Open.HeaderState, HDR_STATE_ALLOCATED) &&
      !FtwFlagSet(Open.HeaderState, HDR_STATE_COMPLETE)) {
    // FindLastHeader only returns an open set that fits in the area.
    RETURN_STATUS_IF_ERROR(Area.CopyOut(Last, NewArea + FTW_WORK_AREA_HEADER_SIZE,
                                        static_cast<UINTN>(WriteSetSizeOf(Open))),
                           EFI_ABORTED);
  }
  CopyMem(Device->WorkAreaCopy, NewArea, Device->WorkAreaSize);
  (void)FindLastWrite(Device);
  NewArea[AREA_STATE_OFFSET] |= AREA_STATE_BOTH;

  PoolBuffer Backup;
  RETURN_IF_ERROR(BackUpSpare(Device, &Backup));
  RETURN_IF_ERROR(StageInSpare(Device, Image.Get<UINT8>(), WorkBlocksSize(Device)));
  Image.Reset();

  RETURN_STATUS_IF_ERROR(SetSpareImageStateBit(Device, AREA_STATE_OFFSET, AREA_STATE_VALID),
                         EFI_ABORTED);
  RETURN_STATUS_IF_ERROR(
      SetWorkAreaStateBit(Device, Device->WorkHeader + AREA_STATE_OFFSET, AREA_STATE_INVALID),
      EFI_ABORTED);

  RETURN_IF_ERROR(CopySpareToWorkBlocks(Device));

  return RestoreSpare(Device, Backup);
}

EFI_STATUS CopySpareToWorkBlocks(FTW_DRIVER_DATA *Device) {
  PoolBuffer Buffer;
  RETURN_STATUS_IF_ERROR(PoolBuffer::Allocate(gMmst, Device->SpareLength, &Buffer),
                         EFI_OUT_OF_RESOURCES);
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

  RETURN_STATUS_IF_ERROR(
      SetWorkAreaStateBit(Device, Device->WorkHeader + AREA_STATE_OFFSET, AREA_STATE_INVALID),
      EFI_ABORTED);
  RETURN_STATUS_IF_ERROR(
      EraseBlockRange(Device->WorkFvb, Device->WorkBlockStartLba, Device->WorkBlockCount),
      EFI_ABORTED);
  RETURN_IF_ERROR(WriteBlocks(Device->WorkFvb, Device->WorkBlockSize, Device->WorkBlockStartLba,
                              WorkBlocksSize(Device), Buffer.Get<UINT8>()));
  Buffer.Reset();

  RETURN_STATUS_IF_ERROR(SetStateBit(Device->WorkFvb, Device->WorkBlockSize, Device->WorkAreaLba,
                                     Device->WorkAreaOffset + AREA_STATE_OFFSET, AREA_STATE_VALID),
                         EFI_ABORTED);
  UINT8 &State = Device->WorkHeader[AREA_STATE_OFFSET];
  State = static_cast<UINT8>((State | AREA_STATE_INVALID) & ~AREA_STATE_VALID);
  return EFI_SUCCESS;
}

} // namespace Ferrow
