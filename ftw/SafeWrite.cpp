// Reserving write sets and writing through the spare area. The target is
// never erased before a complete copy of its new contents sits in the spare
// area and the record says so (REC_STATE_SPARE_DONE): a reset before that
// leaves the target untouched, a reset after it is repaired by copying the
// spare area over the target again.

#include "base/BaseMemory.h"
#include "base/CheckedMath.h"
#include "base/Guid.h"
#include "ftw/FtwDriver.h"

namespace Ferrow {

namespace {

bool IsErased(const UINT8 *Bytes, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Bytes[Index] != 0xFF) {
      return false;
    }
  }
  return true;
}

[[nodiscard]] EFI_STATUS ReserveWritesOn(FTW_DRIVER_DATA *Device, const EFI_GUID *OwnerId,
                                         UINTN PrivateSize, UINTN RecordCount) {
  if (EFI_ERROR(RefreshWorkArea(Device))) {
    return EFI_ABORTED;
  }
  const UINT64 Size = WriteSetSize(RecordCount, PrivateSize);
  FTW_WORK_AREA_HEADER Area;
  CopyMem(&Area, Device->WorkHeader, sizeof(Area));
  if (Size > Area.QueueSize) {
    return EFI_BUFFER_TOO_SMALL;
  }
  UINT8 *Header = Device->LastHeader;
  if (FtwFlagSet(Header[0], HDR_STATE_ALLOCATED) ||
      FtwFlagSet(Header[0], HDR_STATE_RECORDS_READY)) {
    return EFI_ACCESS_DENIED;
  }
  if (!RangeFits<UINT64>(AreaOffsetOf(Device, Header), Size, Device->WorkAreaSize)) {
    // No set is open, so the compaction leaves only the header behind.
    if (EFI_ERROR(ReclaimWorkArea(Device, TRUE))) {
      return EFI_ABORTED;
    }
    Header = Device->LastHeader;
    // The QueueSize checked above is the device's: only the template's makes
    // every set that passed it fit behind the header.
    if (Header == nullptr ||
        !RangeFits<UINT64>(AreaOffsetOf(Device, Header), Size, Device->WorkAreaSize)) {
      return EFI_ABORTED;
    }
  }

  FTW_WRITE_HEADER Fields = ReadWriteHeader(Header);
  Fields.HeaderState |= HDR_STATE_RECORDS_READY | HDR_STATE_COMPLETE;
  CopyGuid(&Fields.OwnerId, OwnerId);
  Fields.RecordCount = RecordCount;
  Fields.PrivateSize = PrivateSize;
  Fields.HeaderState &= static_cast<UINT8>(~HDR_STATE_ALLOCATED);
  CopyMem(Header, &Fields, sizeof(Fields));
  if (EFI_ERROR(WriteAreaBytes(Device->WorkFvb, Device->WorkBlockSize, Device->WorkAreaLba,
                               Device->WorkAreaOffset + AreaOffsetOf(Device, Header),
                               FTW_WRITE_HEADER_SIZE, Header))) {
    return EFI_ABORTED;
  }
  // The copy shows RECORDS_READY only after the next refresh; nothing reads it
  // before then.
  if (EFI_ERROR(SetStateBit(Device->WorkFvb, Device->WorkBlockSize, Device->WorkAreaLba,
                            Device->WorkAreaOffset + AreaOffsetOf(Device, Header),
                            HDR_STATE_RECORDS_READY))) {
    return EFI_ABORTED;
  }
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
  if (EFI_ERROR(RefreshWorkArea(Device))) {
    return EFI_ABORTED;
  }
  if (IsErased(Device->LastHeader, FTW_WRITE_HEADER_SIZE)) {
    // No set is open: a write without private data gets a set of its own, in
    // the free slot the refresh found.
    if (PrivateData != nullptr) {
      return EFI_NOT_READY;
    }
    RETURN_IF_ERROR(ReserveWritesOn(Device, &FTW_DEFAULT_OWNER_GUID, 0, 1));
  }
  UINT8 *Header = Device->LastHeader;
  UINT8 *Record = Device->LastRecord;
  const FTW_WRITE_HEADER Set = ReadWriteHeader(Header);
  const UINTN RecordSize = FTW_RECORD_SIZE + static_cast<UINT32>(Set.PrivateSize);

  // A set without records has no slot for the write.
  if (Record == nullptr ||
      static_cast<UINT64>(Record - Header) > WriteSetSize(Set.RecordCount - 1, Set.PrivateSize) ||
      !RangeFits<UINT64>(AreaOffsetOf(Device, Record), RecordSize, Device->WorkAreaSize)) {
    return EFI_ACCESS_DENIED;
  }
  if (FtwFlagSet(Set.HeaderState, HDR_STATE_COMPLETE) ||
      FtwFlagSet(Record[0], REC_STATE_TARGET_DONE)) {
    return EFI_ACCESS_DENIED;
  }
  if (FtwFlagSet(Record[0], REC_STATE_SPARE_DONE)) {
    return EFI_NOT_READY;
  }
  if (PrivateData != nullptr && Set.PrivateSize > PrivateDataSize) {
    return EFI_ACCESS_DENIED;
  }

  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = nullptr;
  if (EFI_ERROR(FvbOfHandle(FvbHandle, &Fvb))) {
    return EFI_NOT_FOUND;
  }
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
  if (EFI_ERROR(WriteAreaBytes(Device->WorkFvb, Device->WorkBlockSize, Device->WorkAreaLba,
                               Device->WorkAreaOffset + AreaOffsetOf(Device, Record), RecordSize,
                               Record))) {
    return EFI_ABORTED;
  }

  // The target blocks as they are, with the caller's bytes laid over them.
  PoolBuffer Image;
  if (EFI_ERROR(PoolBuffer::Allocate(gMmst, static_cast<UINTN>(ImageSize), &Image))) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (EFI_ERROR(
          ReadBlocks(Fvb, BlockSize, Lba, static_cast<UINTN>(ImageSize), Image.Get<UINT8>()))) {
    return EFI_ABORTED;
  }
  CopyMem(Image.Get<UINT8>() + Offset, Buffer, Length);

  PoolBuffer Backup;
  RETURN_IF_ERROR(BackUpSpare(Device, &Backup));
  RETURN_IF_ERROR(StageInSpare(Device, Image.Get<UINT8>(), static_cast<UINTN>(ImageSize)));
  Image.Reset();

  if (EFI_ERROR(SetWorkAreaStateBit(Device, Record, REC_STATE_SPARE_DONE)) ||
      EFI_ERROR(CompleteRecord(Device, Fvb, BlockSize))) {
    return EFI_ABORTED;
  }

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
  const FTW_WRITE_RECORD Fields = ReadWriteRecord(Record);
  EFI_STATUS Status;
  if (IsInWorkBlocks(Device, Fvb, Fields.Lba)) {
    // The spare image is the work blocks' new contents, this record among
    // them: it must say its spare image is complete too.
    if (EFI_ERROR(SetStateBit(Device->SpareFvb, Device->SpareBlockSize,
                              Device->SpareStartLba + Device->WorkAreaLbaInSpare,
                              Device->WorkAreaOffsetInSpare + AreaOffsetOf(Device, Record),
                              REC_STATE_SPARE_DONE))) {
      return EFI_ABORTED;
    }
    Status = CopySpareToWorkBlocks(Device);
  } else if (IsBootBlockFvb(Fvb)) {
    Status = CopySpareToBootBlock(Device);
  } else {
    const UINT64 End = static_cast<UINT64>(static_cast<UINT32>(Fields.Offset)) +
                       static_cast<UINT32>(Fields.Length);
    Status = CopySpareToTarget(Device, Fvb, Fields.Lba, BlockSize, BlocksSpanned(End, BlockSize));
  }
  if (EFI_ERROR(Status) || EFI_ERROR(SetWorkAreaStateBit(Device, Record, REC_STATE_TARGET_DONE))) {
    return EFI_ABORTED;
  }
  if (IsLastRecord(Header, Record)) {
    Status = SetStateBit(Device->WorkFvb, Device->WorkBlockSize, Device->WorkAreaLba,
                         Device->WorkAreaOffset + AreaOffsetOf(Device, Header), HDR_STATE_COMPLETE);
    Header[0] &= static_cast<UINT8>(~HDR_STATE_COMPLETE);
    if (EFI_ERROR(Status)) {
      return EFI_ABORTED;
    }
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
  if (EFI_ERROR(PoolBuffer::Allocate(gMmst, Device->SpareLength, &Buffer))) {
    return EFI_OUT_OF_RESOURCES;
  }
  RETURN_IF_ERROR(ReadBlocks(Device->SpareFvb, Device->SpareBlockSize, Device->SpareStartLba,
                             Device->SpareLength, Buffer.Get<UINT8>()));
  if (EFI_ERROR(EraseBlockRange(Fvb, Lba, static_cast<UINTN>(Blocks)))) {
    return EFI_ABORTED;
  }
  return WriteBlocks(Fvb, BlockSize, Lba, static_cast<UINTN>(Bytes), Buffer.Get<UINT8>());
}

EFI_STATUS EraseSpare(FTW_DRIVER_DATA *Device) {
  return EraseBlockRange(Device->SpareFvb, Device->SpareStartLba, Device->SpareBlockCount);
}

EFI_STATUS BackUpSpare(FTW_DRIVER_DATA *Device, PoolBuffer *Backup) {
  if (EFI_ERROR(PoolBuffer::Allocate(gMmst, Device->SpareLength, Backup))) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (EFI_ERROR(ReadBlocks(Device->SpareFvb, Device->SpareBlockSize, Device->SpareStartLba,
                           Device->SpareLength, Backup->Get<UINT8>()))) {
    return EFI_ABORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS StageInSpare(FTW_DRIVER_DATA *Device, const UINT8 *Image, UINTN Size) {
  if (EFI_ERROR(EraseSpare(Device)) ||
      EFI_ERROR(WriteBlocks(Device->SpareFvb, Device->SpareBlockSize, Device->SpareStartLba, Size,
                            Image))) {
    return EFI_ABORTED;
  }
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
