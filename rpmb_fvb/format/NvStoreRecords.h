// Whether the NV region still holds a variable store behind headers that fail
// their checks: what decides between writing the headers again and a format.
// The region's bytes come from the store, so they are read through the view
// alone. The variable service judges every record again at its own start;
// the RPMB driver only looks for the evidence that a store is there to keep.
#pragma once

#include "EfiGuid.h"
#include "base/ByteView.h"

namespace NvFormat {

// TRUE when the first record behind the header a format writes (region offset
// 100) is whole: it starts with the record marker, its state is one a record
// can be in, and its name and data end inside the region; or, when it is not,
// when the variable service's walk salvages a record behind it (the damage
// reached past the headers, the records after it did not). The record form is
// the one the damaged store header still names; when it names neither, the
// authenticated form a format writes is tried first, then the plain one.
// *Signature is the store signature of the form the record was found in.
bool FindNvStoreRecords(const ByteView &Region, EFI_GUID *Signature);

} // namespace NvFormat
