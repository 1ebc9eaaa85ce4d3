// The working area as the driver reads it from its copy: the copy as a view,
// the last write found in it, the one header that counts as valid and the
// refresh that reads the copy back from the device.
//
// The copy holds the device's bytes, so it is read only through a checked
// view: every walk is bounded by the area whatever the records claim, sizes
// and positions are computed in 64 bits with checked arithmetic, and
// structures are copied out rather than cast into it (write sets are packed
// at any byte position). Positions are offsets from the copy's first byte.
#pragma once

#include "base/ByteView.h"
#include "ftw/FtwImage.h"
#include "ftw/format/WorkAreaLayout.h"

namespace Ferrow {

// A write header and one record without private data: the least room a
// refresh leaves behind the last header before it compacts the area.
inline constexpr UINTN FTW_MIN_FREE_SPACE = FTW_WRITE_HEADER_SIZE + FTW_RECORD_SIZE;
static_assert(FTW_MIN_FREE_SPACE == 80);

// The one working area header that counts as valid. The area's length is
// fixed, so the header is known when the image is built.
inline constexpr FTW_WORK_AREA_HEADER_IMAGE WORK_AREA_HEADER_TEMPLATE =
    FtwWorkAreaHeaderTemplate(FTW_WORK_AREA_LENGTH);

// The reading of the journal is the stateless library's.
using FtwFormat::BlocksSpanned;
using FtwFormat::FindLastHeader;
using FtwFormat::FindLastRecord;
using FtwFormat::FlagSetAt;
using FtwFormat::FTW_LAST_WRITE;
using FtwFormat::FTW_NO_POSITION;
using FtwFormat::IsFirstRecord;
using FtwFormat::IsLastRecord;
using FtwFormat::ReadWriteHeader;
using FtwFormat::ReadWriteRecord;
using FtwFormat::WriteSetSize;
using FtwFormat::WriteSetSizeOf;

// The copy of the working area as a checked view.
ByteView WorkAreaView(const FTW_DRIVER_DATA *Device);
// Offset of P (inside the copy) from its start; FTW_NO_POSITION for NULL.
UINTN AreaOffsetOf(const FTW_DRIVER_DATA *Device, const UINT8 *P);
// The byte of the copy at Offset; NULL for FTW_NO_POSITION.
UINT8 *AreaPointerAt(FTW_DRIVER_DATA *Device, UINTN Offset);
// The last header and record the last refresh found, as positions in the copy.
FTW_LAST_WRITE LastWriteOf(const FTW_DRIVER_DATA *Device);

// FindLastHeader and FindLastRecord on the copy, into LastHeader and
// LastRecord; the first failure's status.
[[nodiscard]] EFI_STATUS FindLastWrite(FTW_DRIVER_DATA *Device);

// TRUE when the area's first 32 bytes are the template.
inline BOOLEAN IsWorkAreaValid(const ByteView &Area) {
  return FtwFormat::IsWorkAreaHeaderOf(Area, FTW_WORK_AREA_LENGTH);
}

// Reads the working area into the copy and finds the last header and record,
// compacting the area first when it has no room left.
//   EFI_ABORTED: a read, the compaction or a search after it failed.
[[nodiscard]] EFI_STATUS RefreshWorkArea(FTW_DRIVER_DATA *Device);

} // namespace Ferrow
