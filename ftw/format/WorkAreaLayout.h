// Reading the fault-tolerant write journal: write set sizes, the walks to the
// last header and record, the header that counts as valid, and what the last
// write set says a restart has left to do. Partition code without state,
// linked by the fault-tolerant write service and by the host's store tools,
// so that both read a journal by the same rules. It only reads.
//
// The bytes come from the device, so they are read only through a checked
// view: every walk is bounded by the area whatever the records claim, sizes
// and positions are computed in 64 bits with checked arithmetic, and
// structures are copied out rather than cast into it (write sets are packed
// at any byte position). Positions are offsets from the area's first byte.
#pragma once

#include "FtwWorkArea.h"
#include "base/ByteView.h"

namespace FtwFormat {

// The position of a header or record that was not found; no area reaches it.
inline constexpr UINTN FTW_NO_POSITION = ~static_cast<UINTN>(0);

// 40 + RecordCount x (40 + PrivateSize), from the fields' low words, in 64
// bits; a size that does not fit saturates at the largest value, which no area
// holds.
UINT64 WriteSetSize(UINT64 RecordCount, UINT64 PrivateSize);
// Bytes a write set with this header occupies.
UINT64 WriteSetSizeOf(const FTW_WRITE_HEADER &Header);
// Length / BlockSize, rounded up. BlockSize is a power of two.
UINT64 BlocksSpanned(UINT64 Length, UINTN BlockSize);

// Copies of the structures at Offset of Area.
//   EFI_INVALID_PARAMETER: the structure does not lie inside the area.
// A write header's RecordCount and PrivateSize come back as their low words:
// the high words are written as 0, and a device that holds others there must
// not make one reader walk a set that another sizes differently.
[[nodiscard]] EFI_STATUS ReadWriteHeader(const ByteView &Area, UINT64 Offset,
                                         FTW_WRITE_HEADER *Header);
[[nodiscard]] EFI_STATUS ReadWriteRecord(const ByteView &Area, UINT64 Offset,
                                         FTW_WRITE_RECORD *Record);

// TRUE when Flag is set in the state byte at Offset; FALSE for a position
// outside the area (FTW_NO_POSITION among them), which holds no state.
bool FlagSetAt(const ByteView &Area, UINT64 Offset, UINT8 Flag);

// Whether the record at Record is the first or the last one of the set at
// Header.
bool IsFirstRecord(UINTN Header, UINTN Record);
bool IsLastRecord(const ByteView &Area, UINTN Header, UINTN Record);

// The first write header whose set is not complete, walking from offset 32
// (an erased header is the first free place). A walk that would leave the
// area, or meet an open write set that does not fit in it, counts as a full
// area: *Header is then the last header examined (FTW_NO_POSITION when not
// even the first fits) and the result is EFI_ABORTED.
[[nodiscard]] EFI_STATUS FindLastHeader(const ByteView &Area, UINTN *Header);

// The first record of the set at Header whose target is not yet done, or its
// last record when all are done; FTW_NO_POSITION for a set without records.
// The walk is bounded by the area.
//   EFI_ABORTED: Header is not in the area, or a record would leave it.
[[nodiscard]] EFI_STATUS FindLastRecord(const ByteView &Area, UINTN Header, UINTN *Record);

// TRUE when the area's first 32 bytes are the header template of a working
// area of WorkAreaLength bytes.
BOOLEAN IsWorkAreaHeaderOf(const ByteView &Area, UINT64 WorkAreaLength);

// The last header and record of an area, as positions in it.
struct FTW_LAST_WRITE {
  ByteView Area;
  UINTN Header;
  UINTN Record;

  bool HeaderFlag(UINT8 Flag) const { return FlagSetAt(Area, Header, Flag); }
  bool RecordFlag(UINT8 Flag) const { return FlagSetAt(Area, Record, Flag); }
  bool HasRecord() const { return Record != FTW_NO_POSITION; }
  // A set that is reserved and not yet complete.
  bool IsOpen() const { return HeaderFlag(HDR_STATE_ALLOCATED) && !HeaderFlag(HDR_STATE_COMPLETE); }
};

// What a restart does with the last write set.
//   FinishedButOpen: an open set whose records are all done but which is not
//   yet marked complete, or one that never had a record: it is closed.
//   NeverStaged: an open set whose first record never got a spare image: it
//   is given up, the target untouched.
//   AwaitsCopy: an open set whose record has its spare image and whose target
//   is not yet done: the target is rewritten from the spare image.
bool FinishedButOpen(const FTW_LAST_WRITE &Last);
bool NeverStaged(const FTW_LAST_WRITE &Last);
bool AwaitsCopy(const FTW_LAST_WRITE &Last);

// TRUE when the area holds anything but erased bytes after its last set, or
// that set reaches past the area: a restart compacts such an area.
bool StrayBytesAfterLastSet(const FTW_LAST_WRITE &Last);

} // namespace FtwFormat
