// Compaction of a full store: a new image with only the live records and,
// optionally, one new record at its end replaces the store.
//
// The volatile store is rebuilt in a pool buffer and copied back. The NV
// store's image is built in the NV cache (no allocation) from the live store
// at NvStoreBase, and written as one fault-tolerant write of the whole store:
// after a reset at any point the device holds the old store or the new one.
// Whatever happens, the NV cache ends equal to the live store and the totals
// count what it holds.
#pragma once

#include "EfiStatus.h"
#include "variable/store/VariableState.h"

namespace Ostrel {

// The variable an update is writing when its store is full: the records its
// Position found are left out of the new image, and NewRecord (NewRecordSize
// bytes, aligned) is added at its end in state 0x3F. On success Position's
// Current is the new record.
struct RECLAIM_UPDATE {
  VARIABLE_POSITION *Position;
  const UINT8 *NewRecord;
  UINTN NewRecordSize;
};

// A reclaim that only compacts.
inline constexpr RECLAIM_UPDATE RECLAIM_ONLY = {nullptr, nullptr, 0};

// Compacts the store of Kind (the volatile store, or the NV store at
// NvStoreBase) with Update. Records in 0x3F are kept, and the 0x3E record
// that is a variable's value (none in 0x3F, the last in 0x3E) as 0x3F;
// everything else goes. On
// success the store's last-record offset is the new end of the records. The
// normal world's copy of the store follows it.
//   EFI_OUT_OF_RESOURCES: no pool for the volatile image, or the records and
//     the new one do not fit the store or its quotas; the store is as it was.
//   EFI_NOT_AVAILABLE_YET: an NV reclaim before the write service is ready
//     (NvStoreBase is still the NV cache); nothing is done.
//   EFI_NOT_FOUND: no fault-tolerant write service; EFI_ABORTED: the store's
//     place in its FVB cannot be worked out; GetFvbByAddress's or SafeWrite's
//     error. The NV store is as it was, and the totals are counted from it.
//   A runtime cache's failure to synchronise, after a success.
[[nodiscard]] EFI_STATUS Reclaim(VARIABLE_STORE_KIND Kind, const RECLAIM_UPDATE &Update);

// The one reclaim at ready-to-boot that leaves the OS room for a largest
// variable: the NV store is compacted when less than the largest variable of
// either kind would still fit, and only when that frees something (a record
// not in 0x3F, or stray bytes). Its outcome is not reported.
void ReclaimAtBootEnd();

} // namespace Ostrel
