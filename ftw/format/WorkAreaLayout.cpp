// Reading the journal: write set sizes, the last header and record, the one
// header that counts as valid and what a restart has left to do.

#include "ftw/format/WorkAreaLayout.h"

#include "base/BaseMemory.h"
#include "base/CheckedMath.h"

namespace FtwFormat {

namespace {

UINT64 LowWord(UINT64 Value) {
  return static_cast<UINT32>(Value);
}

// A 64-bit position as the view's offset; one past what a UINTN holds lies
// past every area.
UINTN ViewOffset(const ByteView &Area, UINT64 Offset) {
  return Offset > Area.Length() ? FTW_NO_POSITION : static_cast<UINTN>(Offset);
}

bool ErasedFrom(const ByteView &Area, UINT64 Position) {
  for (UINT64 Index = Position; Index < Area.Length(); Index++) {
    if (Area.Bytes()[Index] != 0xFF) {
      return false;
    }
  }
  return true;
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

EFI_STATUS ReadWriteHeader(const ByteView &Area, UINT64 Offset, FTW_WRITE_HEADER *Header) {
  RETURN_IF_ERROR(Area.Read(ViewOffset(Area, Offset), Header));
  // Every reader then counts records and private bytes as the set's size does.
  Header->RecordCount = LowWord(Header->RecordCount);
  Header->PrivateSize = LowWord(Header->PrivateSize);
  return EFI_SUCCESS;
}

EFI_STATUS ReadWriteRecord(const ByteView &Area, UINT64 Offset, FTW_WRITE_RECORD *Record) {
  return Area.Read(ViewOffset(Area, Offset), Record);
}

bool FlagSetAt(const ByteView &Area, UINT64 Offset, UINT8 Flag) {
  UINT8 State = 0xFF;
  return !EFI_ERROR(Area.Read8(ViewOffset(Area, Offset), &State)) && FtwFlagSet(State, Flag);
}

bool IsFirstRecord(UINTN Header, UINTN Record) {
  return static_cast<UINT64>(Record) - Header == FTW_WRITE_HEADER_SIZE;
}

bool IsLastRecord(const ByteView &Area, UINTN Header, UINTN Record) {
  FTW_WRITE_HEADER Fields;
  return !EFI_ERROR(ReadWriteHeader(Area, Header, &Fields)) && Fields.RecordCount != 0 &&
         static_cast<UINT64>(Record) - Header ==
             WriteSetSize(Fields.RecordCount - 1, Fields.PrivateSize);
}

EFI_STATUS FindLastHeader(const ByteView &Area, UINTN *Header) {
  *Header = FTW_NO_POSITION;
  const UINTN WorkAreaSize = Area.Length();
  UINT64 Position = FTW_WORK_AREA_HEADER_SIZE;
  for (;;) {
    FTW_WRITE_HEADER Fields;
    RETURN_STATUS_IF_ERROR(ReadWriteHeader(Area, Position, &Fields), EFI_ABORTED);
    const UINT64 Size = WriteSetSizeOf(Fields);
    *Header = static_cast<UINTN>(Position);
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

EFI_STATUS FindLastRecord(const ByteView &Area, UINTN Header, UINTN *Record) {
  *Record = FTW_NO_POSITION;
  FTW_WRITE_HEADER Fields;
  RETURN_STATUS_IF_ERROR(ReadWriteHeader(Area, Header, &Fields), EFI_ABORTED);
  const UINT64 Stride = FTW_RECORD_SIZE + Fields.PrivateSize;
  UINT64 Position = static_cast<UINT64>(Header) + FTW_WRITE_HEADER_SIZE;
  // Every record takes at least 40 bytes, so the area bounds the walk
  // whatever RecordCount says.
  for (UINT64 Index = 0; Index < Fields.RecordCount; Index++) {
    FTW_WRITE_RECORD Candidate;
    RETURN_STATUS_IF_ERROR(ReadWriteRecord(Area, Position, &Candidate), EFI_ABORTED);
    if (!FtwFlagSet(Candidate.RecordState, REC_STATE_TARGET_DONE) ||
        Index + 1 == Fields.RecordCount) {
      *Record = static_cast<UINTN>(Position);
      return EFI_SUCCESS;
    }
    Position += Stride;
  }
  // A set without records has no record slot at all.
  return EFI_SUCCESS;
}

BOOLEAN IsWorkAreaHeaderOf(const ByteView &Area, UINT64 WorkAreaLength) {
  const FTW_WORK_AREA_HEADER_IMAGE Template = FtwWorkAreaHeaderTemplate(WorkAreaLength);
  FTW_WORK_AREA_HEADER_IMAGE Header;
  return !EFI_ERROR(Area.Read(0, &Header)) &&
                 CompareMem(Header.Bytes, Template.Bytes, sizeof(Template.Bytes)) == 0
             ? TRUE
             : FALSE;
}

bool FinishedButOpen(const FTW_LAST_WRITE &Last) {
  if (!Last.IsOpen()) {
    return false;
  }
  return !Last.HasRecord() || (Last.RecordFlag(REC_STATE_TARGET_DONE) &&
                               IsLastRecord(Last.Area, Last.Header, Last.Record));
}

bool NeverStaged(const FTW_LAST_WRITE &Last) {
  return Last.HeaderFlag(HDR_STATE_ALLOCATED) && Last.HasRecord() &&
         !Last.RecordFlag(REC_STATE_SPARE_DONE) && IsFirstRecord(Last.Header, Last.Record);
}

bool AwaitsCopy(const FTW_LAST_WRITE &Last) {
  return Last.Header != FTW_NO_POSITION && !Last.HeaderFlag(HDR_STATE_COMPLETE) &&
         Last.RecordFlag(REC_STATE_SPARE_DONE);
}

bool StrayBytesAfterLastSet(const FTW_LAST_WRITE &Last) {
  if (Last.Header == FTW_NO_POSITION) {
    return false;
  }
  UINT64 Position = Last.Header;
  UINT8 State = 0xFF;
  FTW_WRITE_HEADER Fields;
  if (!EFI_ERROR(Last.Area.Read8(Last.Header, &State)) && State != 0xFF &&
      (EFI_ERROR(ReadWriteHeader(Last.Area, Last.Header, &Fields)) ||
       !CheckedAdd<uint64_t>(Position, WriteSetSizeOf(Fields), &Position))) {
    Position = UINT64_MAX;
  }
  return Position > Last.Area.Length() || !ErasedFrom(Last.Area, Position);
}

} // namespace FtwFormat
