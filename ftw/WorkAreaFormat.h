// The working area's layout as the driver reads it from its copy: write set
// sizes, the walks to the last header and record, and the one header that
// counts as valid.
//
// The copy holds the device's bytes, so it is read only through a checked
// view: every walk is bounded by the area whatever the records claim, sizes
// and positions are computed in 64 bits with checked arithmetic, and
// structures are copied out rather than cast into it (write sets are packed
// at any byte position). Positions are offsets from the copy's first byte.
#pragma once

#include "base/ByteView.h"
#include "ftw/FtwImage.h"

namespace Ferrow {

// A write header and one record without private data: the least room a
// refresh leaves behind the last header before it compacts the area.
inline constexpr UINTN FTW_MIN_FREE_SPACE = FTW_WRITE_HEADER_SIZE + FTW_RECORD_SIZE;
static_assert(FTW_MIN_FREE_SPACE == 80);

// The one working area header that counts as valid. The area's length is
// fixed, so the header is known when the image is built.
inline constexpr FTW_WORK_AREA_HEADER_IMAGE WORK_AREA_HEADER_TEMPLATE =
    FtwWorkAreaHeaderTemplate(FTW_WORK_AREA_LENGTH);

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

// The copy of the working area as a checked view.
ByteView WorkAreaView(const FTW_DRIVER_DATA *Device);
// Offset of P (inside the copy) from its start; FTW_NO_POSITION for NULL.
UINTN AreaOffsetOf(const FTW_DRIVER_DATA *Device, const UINT8 *P);
// The byte of the copy at Offset; NULL for FTW_NO_POSITION.
UINT8 *AreaPointerAt(FTW_DRIVER_DATA *Device, UINTN Offset);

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

// FindLastHeader and FindLastRecord on the copy, into LastHeader and
// LastRecord; the first failure's status.
[[nodiscard]] EFI_STATUS FindLastWrite(FTW_DRIVER_DATA *Device);

// TRUE when the area's first 32 bytes are the template.
BOOLEAN IsWorkAreaValid(const ByteView &Area);

// Reads the working area into the copy and finds the last header and record,
// compacting the area first when it has no room left.
//   EFI_ABORTED: a read, the compaction or a search after it failed.
[[nodiscard]] EFI_STATUS RefreshWorkArea(FTW_DRIVER_DATA *Device);

} // namespace Ferrow
