// The working area's layout: write set sizes, the last header and record, and
// the one header that counts as valid.

#include "base/BaseMemory.h"
#include "base/CheckedMath.h"
#include "ftw/FtwDriver.h"

namespace Ferrow {

namespace {

UINT64 LowWord(UINT64 Value) {
  return static_cast<UINT32>(Value);
}

} // namespace

UINT64 WriteSetSize(UINT64 RecordCount, UINT64 PrivateSize) {
  const UINT64 RecordSize = FTW_RECORD_SIZE + LowWord(PrivateSize);
  UINT64 Records = 0;
  UINT64 Size = 0;
  if (!CheckedMultiply<uint64_t>(LowWord(RecordCount), RecordSize, &Records) ||
      !CheckedAdd<uint64_t>(FTW_WRITE_HEADER_SIZE, Records, &Size)) {
    return UINT64_MAX;
  }
  return Size;
}

UINT64 WriteSetSizeOf(const FTW_WRITE_HEADER &Header) {
  return WriteSetSize(Header.RecordCount, Header.PrivateSize);
}

UINT64 BlocksSpanned(UINT64 Length, UINTN BlockSize) {
  return Length / BlockSize + ((Length & (BlockSize - 1)) != 0 ? 1 : 0);
}

FTW_WRITE_HEADER ReadWriteHeader(const UINT8 *At) {
  FTW_WRITE_HEADER Header;
  CopyMem(&Header, At, sizeof(Header));
  // Every reader then counts records and private bytes as the set's size does.
  Header.RecordCount = LowWord(Header.RecordCount);
  Header.PrivateSize = LowWord(Header.PrivateSize);
  return Header;
}

FTW_WRITE_RECORD ReadWriteRecord(const UINT8 *At) {
  FTW_WRITE_RECORD Record;
  CopyMem(&Record, At, sizeof(Record));
  return Record;
}

UINTN AreaOffsetOf(const FTW_DRIVER_DATA *Device, const UINT8 *P) {
  return static_cast<UINTN>(P - Device->WorkAreaCopy);
}

bool IsFirstRecord(const UINT8 *Header, const UINT8 *Record) {
  return static_cast<UINT64>(Record - Header) == FTW_WRITE_HEADER_SIZE;
}

bool IsLastRecord(const UINT8 *Header, const UINT8 *Record) {
  const FTW_WRITE_HEADER Fields = ReadWriteHeader(Header);
  return Fields.RecordCount != 0 && static_cast<UINT64>(Record - Header) ==
                                        WriteSetSize(Fields.RecordCount - 1, Fields.PrivateSize);
}

EFI_STATUS FindLastHeader(UINT8 *WorkHeader, UINTN WorkAreaSize, UINT8 **Header) {
  *Header = nullptr;
  UINT64 Position = FTW_WORK_AREA_HEADER_SIZE;
  for (;;) {
    if (!RangeFits<UINT64>(Position, FTW_WRITE_HEADER_SIZE, WorkAreaSize)) {
      return EFI_ABORTED;
    }
    UINT8 *Candidate = WorkHeader + Position;
    const FTW_WRITE_HEADER Fields = ReadWriteHeader(Candidate);
    const UINT64 Size = WriteSetSizeOf(Fields);
    *Header = Candidate;
    if (!FtwFlagSet(Fields.HeaderState, HDR_STATE_COMPLETE)) {
      // An open set whose records would run past the area cannot be used
      // (nor kept by a reclaim): the area counts as full.
      if (FtwFlagSet(Fields.HeaderState, HDR_STATE_ALLOCATED) &&
          !RangeFits<UINT64>(Position, Size, WorkAreaSize)) {
        return EFI_ABORTED;
      }
      return EFI_SUCCESS;
    }
    // Sizes are 64-bit: a set whose 32-bit size would wrap to 0 ends the walk
    // here instead of holding it in place.
    if (Size >= WorkAreaSize - Position) {
      return EFI_ABORTED;
    }
    Position += Size;
  }
}

EFI_STATUS FindLastRecord(UINT8 *WorkArea, UINTN WorkAreaSize, UINT8 *Header, UINT8 **Record) {
  *Record = nullptr;
  if (Header == nullptr) {
    return EFI_ABORTED;
  }
  const UINT64 HeaderOffset = static_cast<UINT64>(Header - WorkArea);
  if (!RangeFits<UINT64>(HeaderOffset, FTW_WRITE_HEADER_SIZE, WorkAreaSize)) {
    return EFI_ABORTED;
  }
  const FTW_WRITE_HEADER Fields = ReadWriteHeader(Header);
  const UINT64 Stride = FTW_RECORD_SIZE + Fields.PrivateSize;
  UINT64 Position = HeaderOffset + FTW_WRITE_HEADER_SIZE;
  // Every record takes at least 40 bytes, so the area bounds the walk
  // whatever RecordCount says.
  for (UINT64 Index = 0; Index < Fields.RecordCount; Index++) {
    if (!RangeFits<UINT64>(Position, FTW_RECORD_SIZE, WorkAreaSize)) {
      return EFI_ABORTED;
    }
    UINT8 *Candidate = WorkArea + Position;
    if (!FtwFlagSet(Candidate[0], REC_STATE_TARGET_DONE) || Index + 1 == Fields.RecordCount) {
      *Record = Candidate;
      return EFI_SUCCESS;
    }
    Position += Stride;
  }
  // A set without records has no record slot at all.
  return EFI_SUCCESS;
}

BOOLEAN IsWorkAreaValid(const UINT8 *Header) {
  return Header != nullptr && CompareMem(Header, WORK_AREA_HEADER_TEMPLATE.Bytes,
                                         sizeof(WORK_AREA_HEADER_TEMPLATE.Bytes)) == 0
             ? TRUE
             : FALSE;
}

EFI_STATUS RefreshWorkArea(FTW_DRIVER_DATA *Device) {
  UINT8 *Copy = Device->WorkAreaCopy;
  const UINTN Size = Device->WorkAreaSize;
  auto ReadArea = [&] {
    return ReadAreaBytes(Device->WorkFvb, Device->WorkBlockSize, Device->WorkAreaLba,
                         Device->WorkAreaOffset, Size, Copy);
  };

  SetMem(Copy, Size, 0xFF);
  if (EFI_ERROR(ReadArea())) {
    return EFI_ABORTED;
  }
  EFI_STATUS Status = FindLastHeader(Copy, Size, &Device->LastHeader);
  if (!EFI_ERROR(Status)) {
    const UINTN Remaining = Size - AreaOffsetOf(Device, Device->LastHeader);
    Status = Remaining < FTW_MIN_FREE_SPACE
                 ? EFI_ABORTED
                 : FindLastRecord(Copy, Size, Device->LastHeader, &Device->LastRecord);
  }
  if (EFI_ERROR(Status)) {
    // No room left, or a record past the area: compact, keeping the open set.
    if (EFI_ERROR(ReclaimWorkArea(Device, TRUE)) || EFI_ERROR(ReadArea()) ||
        EFI_ERROR(FindLastHeader(Copy, Size, &Device->LastHeader)) ||
        EFI_ERROR(FindLastRecord(Copy, Size, Device->LastHeader, &Device->LastRecord))) {
      return EFI_ABORTED;
    }
  }
  return EFI_SUCCESS;
}

} // namespace Ferrow
