// The update that appends, replaces and deletes records in the stores.
//
// Nothing on this path allocates: each new record is assembled in the scratch
// area behind the volatile store, and the NV cache follows the NV store by
// copying the bytes that were written. On the NV store every step is one or
// more FVB Write calls: one byte per state change, four calls per appended
// record (more when it crosses a block boundary). A record reaches state 0x3F
// only when header, name and data are all on the device, and a replaced record
// goes to 0x3E before its replacement is written, so a failure at any step
// leaves the old value or the new one readable. Nothing is written before the
// new record is known to fit: a write that finds no room leaves the store as
// it was, or is made by a reclaim that replaces the store whole.
#pragma once

#include "EfiStatus.h"
#include "EfiTime.h"
#include "variable/store/VariableState.h"

namespace Ostrel {

// One change of a variable, as SetVariable, the authentication layer, the
// language sync, the error flag and the HOB flush ask for it: DataSize bytes
// of Data as its new value (appended to the old one with
// EFI_VARIABLE_APPEND_WRITE), or its deletion (no data without append, or
// Attributes 0). KeyIndex, MonotonicCount and TimeStamp (or NULL) are the
// authentication layer's; 0 and NULL from everyone else. A new NV record is
// appended, or with BY_RECLAIM written by a compaction of the NV store in
// the same fault-tolerant write that drops what the compaction drops.
enum class NV_PLACEMENT : UINT32 { APPEND = 0, BY_RECLAIM = 1 };
struct VARIABLE_UPDATE_REQUEST {
  const CHAR16 *VariableName;
  const EFI_GUID *VendorGuid;
  const VOID *Data;
  UINTN DataSize;
  UINT32 Attributes;
  UINT32 KeyIndex;
  UINT64 MonotonicCount;
  const EFI_TIME *TimeStamp;
  NV_PLACEMENT Placement;
};

// Applies Request. Position holds FindVariable's result for the same name
// and GUID; after a reclaim it points at the new record. Data must not lie in
// the scratch area.
//   EFI_NOT_AVAILABLE_YET: a non-volatile or authenticated write, or any
//     change of a variable in the NV store, before the write service is ready.
//   EFI_WRITE_PROTECTED: at run time, a volatile variable.
//   EFI_INVALID_PARAMETER: at run time, a variable without non-volatile and
//     runtime access; an append beyond the size limit.
//   EFI_NOT_FOUND: deleting a variable that does not exist.
//   EFI_OUT_OF_RESOURCES: the store is full (the error flag is recorded for
//     the NV store), or the record would not fit the scratch area.
//   The FVB's status when a write fails.
[[nodiscard]] EFI_STATUS UpdateVariable(const VARIABLE_UPDATE_REQUEST &Request,
                                        VARIABLE_POSITION *Position);

// The limit on header, name and data together for a write with Attributes.
UINT32 VariableSizeLimit(UINT32 Attributes);

} // namespace Ostrel
