// Reserving write sets and writing through the spare area. The target is
// never erased before a complete copy of its new contents sits in the spare
// area and the record says so (REC_STATE_SPARE_DONE): a reset before that
// leaves the target untouched, a reset after it is repaired by copying the
// spare area over the target again.

#include "ftw/SafeWrite.h"

#include "base/BaseMemory.h"
#include "base/CheckedMath.h"
#include "base/Guid.h"
#include "ftw/BootBlock.h"
#include "ftw/FvbLookup.h"
#include "ftw/Reclaim.h"
#include "ftw/WorkAreaAccess.h"
#include "ftw/WorkAreaFormat.h"

namespace Ferrow {

namespace {

// TRUE when the Length bytes at Offset of Area are erased; FALSE when they
// do not lie inside it.
bool IsErased(const ByteView &Area, UINTN Offset, UINTN Length) {
  ByteView Bytes;
  if (EFI_ERROR(Area.Slice(Offset, Length, &Bytes))) {
    return false;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Bytes.Bytes()[Index] != 0xFF) {
      return false;
    }
  }
  return true;
}

[[nodiscard]] EFI_STATUS ReserveWritesOn(FTW_DRIVER_DATA *Device, const EFI_GUID *OwnerId,
                                         UINTN PrivateSize, UINTN RecordCount) {
  RETURN_STATUS_IF_ERROR(RefreshWorkArea(Device), EFI_ABORTED);
  const ByteView Area = WorkAreaView(Device);
  const UINT64 Size = WriteSetSize(RecordCount, PrivateSize);
  FTW_WORK_AREA_HEADER AreaHeader;
  RETURN_STATUS_IF_ERROR(Area.Read(0, &AreaHeader), EFI_ABORTED);
  if (Size > AreaHeader.QueueSize) {
    return EFI_BUFFER_TOO_SMALL;
  }
  UINT8 *Header = Device->LastHeader;
  const UINTN Last = AreaOffsetOf(Device, Header);
  if (FlagSetAt(Area, Last, HDR_STATE_ALLOCATED) ||
      FlagSetAt(Area, Last, HDR_STATE_RECORDS_READY)) {
    return EFI_ACCESS_DENIED;
  }
  if (!RangeFits<UINT64>(Last, Size, Device->WorkAreaSize)) {
    // No set is open, so the compaction leaves only the header behind.
    RETURN_STATUS_IF_ERROR(ReclaimWorkArea(Device, TRUE), EFI_ABORTED);
    Header = Device->LastHeader;
    // The QueueSize checked above is the device's: only the template's makes
    // every set that passed it fit behind the header.
    if (Header == nullptr ||
        !RangeFits<UINT64>(AreaOffsetOf(Device, Header), Size, Device->WorkAreaSize)) {
      return EFI_ABORTED;
    }
  }

  FTW_WRITE_HEADER Fields;
  RETURN_STATUS_IF_ERROR(ReadWriteHeader(Area, AreaOffsetOf(Device, Header), &Fields), EFI_ABORTED);
  Fields.HeaderState |= HDR_STATE_RECORDS_READY | HDR_STATE_COMPLETE;
  CopyGuid(&Fields.OwnerId, OwnerId);
  Fields.RecordCount = RecordCount;
  Fields.PrivateSize = PrivateSize;
  Fields.HeaderState &= static_cast<UINT8>(~HDR_STATE_ALLOCATED);
  CopyMem(Header, &Fields, sizeof(Fields));
  RETURN_STATUS_IF_ERROR(WriteAreaBytes(Device->WorkFvb, Device->WorkBlockSize, Device->WorkAreaLba,
                                        Device->WorkAreaOffset + AreaOffsetOf(Device, Header),
                                        FTW_WRITE_HEADER_SIZE, Header),
                         EFI_ABORTED);
  // The copy shows RECORDS_READY only after the next refresh; nothing reads it
  // before then.
  RETURN_STATUS_IF_ERROR(SetStateBit(Device->WorkFvb, Device->WorkBlockSize, Device->WorkAreaLba,
                                     Device->WorkAreaOffset + AreaOffsetOf(Device, Header),
                                     HDR_STATE_RECORDS_READY),
                         EFI_ABORTED);
  return EFI_SUCCESS;
}

template <typename T>
void PutField(UINT8 *Record, UINTN Offset, T Value) {
  CopyMem(Record + Offset, &Value, sizeof(Value));
}

} // namespace

FTW_DRIVER_DATA *DeviceOf(const MM_FTW_PROTOCOL *This) {
  return gFtwDevice != nullptr && This == &gFtwDevice->Protocol ? gFtwDevice : nullptr;
}

EFI_STATUS QueryMaxWriteSize(const MM_FTW_PROTOCOL *This, UINTN *MaxSize) {
  FTW_DRIVER_DATA *Device = DeviceOf(This);
  if (Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *MaxSize = Device->SpareLength;
  return EFI_SUCCESS;
}

EFI_STATUS ReserveWrites(const MM_FTW_PROTOCOL *This, const EFI_GUID *OwnerId, UINTN PrivateSize,
                         UINTN RecordCount) {
  FTW_DRIVER_DATA *Device = DeviceOf(This);
  if (Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return ReserveWritesOn(Device, OwnerId, PrivateSize, RecordCount);
}

EFI_STATUS SafeWrite(const MM_FTW_PROTOCOL *This, EFI_LBA Lba, UINTN Offset, UINTN Length,
                     const VOID *PrivateData, EFI_HANDLE FvbHandle, const VOID *Buffer) {
  FTW_DRIVER_DATA *Device = DeviceOf(This);
  if (Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // An MM caller's private data holds the set's PrivateSize bytes.
  return SafeWriteBounded(Device, Lba, Offset, Length, PrivateData, UINT64_MAX, FvbHandle, Buffer);
}

EFI_STATUS SafeWriteBounded(FTW_DRIVER_DATA *Device, EFI_LBA Lba, UINTN Offset, UINTN Length,
                            const VOID *PrivateData, UINT64 PrivateDataSize, EFI_HANDLE FvbHandle,
                            const VOID *Buffer) {
  RETURN_STATUS_IF_ERROR(RefreshWorkArea(Device), EFI_ABORTED);
  const ByteView Area = WorkAreaView(Device);
  if (IsErased(Area, AreaOffsetOf(Device, Device->LastHeader), FTW_WRITE_HEADER_SIZE)) {
    // No set is open: a write without private data gets a set of its own, in
    // the free slot the refresh found.
    if (PrivateData != nullptr) {
      return EFI_NOT_READY;
    }
    RETURN_IF_ERROR(ReserveWritesOn(Device, &FTW_DEFAULT_OWNER_GUID, 0, 1));
  }
  const UINTN HeaderAt = AreaOffsetOf(Device, Device->LastHeader);
  const UINTN RecordAt = AreaOffsetOf(Device, Device->LastRecord);
  FTW_WRITE_HEADER Set;
  RETURN_STATUS_IF_ERROR(ReadWriteHeader(Area, HeaderAt, &Set), EFI_ABORTED);
  const UINTN RecordSize = FTW_RECORD_SIZE + static_cast<UINT32>(Set.PrivateSize);

  // A set without records has no slot for the write.
  if (RecordAt == FTW_NO_POSITION || RecordAt < HeaderAt ||
      RecordAt - HeaderAt > WriteSetSize(Set.RecordCount - 1, Set.PrivateSize) ||
      !Area.Contains(RecordAt, RecordSize)) {
    return EFI_ACCESS_DENIED;
  }
  UINT8 *Record = Device->LastRecord;
  if (FtwFlagSet(Set.HeaderState, HDR_STATE_COMPLETE) ||
      FlagSetAt(Area, RecordAt, REC_STATE_TARGET_DONE)) {
    return EFI_ACCESS_DENIED;
  }
  if (FlagSetAt(Area, RecordAt, REC_STATE_SPARE_DONE)) {
    return EFI_NOT_READY;
  }
  if (PrivateData != nullptr && Set.PrivateSize > PrivateDataSize) {
    return EFI_ACCESS_DENIED;
  }

  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = nullptr;
  RETURN_STATUS_IF_ERROR(FvbOfHandle(FvbHandle, &Fvb), EFI_NOT_FOUND);
  FVB_GEOMETRY Geometry = {};
  RETURN_IF_ERROR(GetFvbGeometry(Fvb, &Geometry));
  const EFI_PHYSICAL_ADDRESS FvbBase = Geometry.Base;
  const UINTN BlockSize = Geometry.BlockSize;

  // In 64 bits: an offset from outside must not wrap the image size small.
  const UINT64 Blocks = BlocksSpanned(static_cast<UINT64>(Offset) + Length, BlockSize);
  const UINT64 ImageSize = Blocks * BlockSize;
  if (ImageSize > Device->SpareLength) {
    return EFI_BAD_BUFFER_SIZE;
  }

  if (IsBootBlockFvb(Fvb)) {
    Record[0] &= static_cast<UINT8>(~REC_STATE_BOOT_BLOCK);
  }
  PutField<UINT64>(Record, offsetof(FTW_WRITE_RECORD, Lba), Lba);
  PutField<UINT64>(Record, offsetof(FTW_WRITE_RECORD, Offset), Offset);
  PutField<UINT64>(Record, offsetof(FTW_WRITE_RECORD, Length), Length);
  const UINT32 TargetOffset = static_cast<UINT32>(Lba * BlockSize);
  PutField<INT64>(Record, offsetof(FTW_WRITE_RECORD, SpareRelativeOffset),
                  static_cast<INT64>(FvbBase + TargetOffset - Device->SpareBase));
  if (PrivateData != nullptr) {
    CopyMem(Record + FTW_RECORD_SIZE, PrivateData, static_cast<UINT32>(Set.PrivateSize));
  }
  RETURN_STATUS_IF_ERROR(WriteAreaBytes(Device->WorkFvb, Device->WorkBlockSize, Device->WorkAreaLba,
                                        Device->WorkAreaOffset + RecordAt, RecordSize, Record),
                         EFI_ABORTED);

  // The target blocks as they are, with the caller's bytes laid over them.
  PoolBuffer Image;
  RETURN_STATUS_IF_ERROR(PoolBuffer::Allocate(gMmst, static_cast<UINTN>(ImageSize), &Image),
                         EFI_OUT_OF_RESOURCES);
  RETURN_STATUS_IF_ERROR(
      ReadBlocks(Fvb, BlockSize, Lba, static_cast<UINTN>(ImageSize), Image.Get<UINT8>()),
      EFI_ABORTED);
  CopyMem(Image.Get<UINT8>() + Offset, Buffer, Length);

  PoolBuffer Backup;
  RETURN_IF_ERROR(BackUpSpare(Device, &Backup));
  RETURN_IF_ERROR(StageInSpare(Device, Image.Get<UINT8>(), static_cast<UINTN>(ImageSize)));
  Image.Reset();

  RETURN_STATUS_IF_ERROR(SetWorkAreaStateBit(Device, Record, REC_STATE_SPARE_DONE), EFI_ABORTED);
  RETURN_STATUS_IF_ERROR(CompleteRecord(Device, Fvb, BlockSize), EFI_ABORTED);

  // The spare area's contents outside a write are kept.
  return RestoreSpare(Device, Backup);
}

EFI_STATUS CompleteRecord(FTW_DRIVER_DATA *Device, const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb,
                          UINTN BlockSize) {
  UINT8 *Header = Device->LastHeader;
  UINT8 *Record = Device->LastRecord;
  if (Header == nullptr || Record == nullptr) {
    return EFI_ABORTED;
  }
  const ByteView Area = WorkAreaView(Device);
  FTW_WRITE_RECORD Fields;
  RETURN_STATUS_IF_ERROR(ReadWriteRecord(Area, AreaOffsetOf(Device, Record), &Fields), EFI_ABORTED);
  EFI_STATUS Status;
  if (IsInWorkBlocks(Device, Fvb, Fields.Lba)) {
    // The spare image is the work blocks' new contents, this record among
    // them: it must say its spare image is complete too.
    RETURN_STATUS_IF_ERROR(SetStateBit(Device->SpareFvb, Device->SpareBlockSize,
                                       Device->SpareStartLba + Device->WorkAreaLbaInSpare,
                                       Device->WorkAreaOffsetInSpare + AreaOffsetOf(Device, Record),
                                       REC_STATE_SPARE_DONE),
                           EFI_ABORTED);
    Status = CopySpareToWorkBlocks(Device);
  } else if (IsBootBlockFvb(Fvb)) {
    Status = CopySpareToBootBlock(Device);
  } else {
    const UINT64 End = static_cast<UINT64>(static_cast<UINT32>(Fields.Offset)) +
                       static_cast<UINT32>(Fields.Length);
    Status = CopySpareToTarget(Device, Fvb, Fields.Lba, BlockSize, BlocksSpanned(End, BlockSize));
  }
  RETURN_STATUS_IF_ERROR(Status, EFI_ABORTED);
  RETURN_STATUS_IF_ERROR(SetWorkAreaStateBit(Device, Record, REC_STATE_TARGET_DONE), EFI_ABORTED);
  if (IsLastRecord(Area, AreaOffsetOf(Device, Header), AreaOffsetOf(Device, Record))) {
    Status = SetStateBit(Device->WorkFvb, Device->WorkBlockSize, Device->WorkAreaLba,
                         Device->WorkAreaOffset + AreaOffsetOf(Device, Header), HDR_STATE_COMPLETE);
    Header[0] &= static_cast<UINT8>(~HDR_STATE_COMPLETE);
    RETURN_STATUS_IF_ERROR(Status, EFI_ABORTED);
  }
  return EFI_SUCCESS;
}

EFI_STATUS CopySpareToTarget(FTW_DRIVER_DATA *Device,
                             const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb, EFI_LBA Lba,
                             UINTN BlockSize, UINT64 Blocks) {
  // Blocks comes from the journal when a write is resumed: never more than
  // the spare area holds.
  UINT64 Bytes = 0;
  if (Fvb == nullptr || !CheckedMultiply<uint64_t>(Blocks, BlockSize, &Bytes) ||
      Bytes > Device->SpareLength) {
    return EFI_ABORTED;
  }
  // A write of nothing leaves nothing to copy.
  if (Blocks == 0) {
    return EFI_SUCCESS;
  }
  PoolBuffer Buffer;
  RETURN_STATUS_IF_ERROR(PoolBuffer::Allocate(gMmst, Device->SpareLength, &Buffer),
                         EFI_OUT_OF_RESOURCES);
  RETURN_IF_ERROR(ReadBlocks(Device->SpareFvb, Device->SpareBlockSize, Device->SpareStartLba,
                             Device->SpareLength, Buffer.Get<UINT8>()));
  RETURN_STATUS_IF_ERROR(EraseBlockRange(Fvb, Lba, static_cast<UINTN>(Blocks)), EFI_ABORTED);
  return WriteBlocks(Fvb, BlockSize, Lba, static_cast<UINTN>(Bytes), Buffer.Get<UINT8>());
}

EFI_STATUS EraseSpare(FTW_DRIVER_DATA *Device) {
  return EraseBlockRange(Device->SpareFvb, Device->SpareStartLba, Device->SpareBlockCount);
}

EFI_STATUS BackUpSpare(FTW_DRIVER_DATA *Device, PoolBuffer *Backup) {
  RETURN_STATUS_IF_ERROR(PoolBuffer::Allocate(gMmst, Device->SpareLength, Backup),
                         EFI_OUT_OF_RESOURCES);
  RETURN_STATUS_IF_ERROR(ReadBlocks(Device->SpareFvb, Device->SpareBlockSize, Device->SpareStartLba,
                                    Device->SpareLength, Backup->Get<UINT8>()),
                         EFI_ABORTED);
  return EFI_SUCCESS;
}

EFI_STATUS StageInSpare(FTW_DRIVER_DATA *Device, const UINT8 *Image, UINTN Size) {
  RETURN_STATUS_IF_ERROR(EraseSpare(Device), EFI_ABORTED);
  RETURN_STATUS_IF_ERROR(
      WriteBlocks(Device->SpareFvb, Device->SpareBlockSize, Device->SpareStartLba, Size, Image),
      EFI_ABORTED);
  return EFI_SUCCESS;
}

EFI_STATUS RestoreSpare(FTW_DRIVER_DATA *Device, const PoolBuffer &Backup) {
  return StageInSpare(Device, Backup.Get<UINT8>(), Device->SpareLength);
}

bool IsInWorkBlocks(const FTW_DRIVER_DATA *Device, const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb,
                    EFI_LBA Lba) {
  return Fvb == Device->WorkFvb && Device->WorkBlockStartLba <= Lba && Lba <= Device->WorkAreaLba;
}

} // namespace Ferrow
