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

// Compacts the store at StoreBase (the volatile store, or the NV store at
// NvStoreBase), leaving out UpdatingPosition's Current and InTransition and
// adding NewRecord (NewRecordSize bytes, aligned; its state is set to 0x3F)
// at the end. Records in 0x3F are kept, a 0x3E record is kept as 0x3F when
// no record of its name remains; everything else goes. On success LastOffset
// is the new end of the records and UpdatingPosition's Current the new
// record. The normal world's copy of the store follows it.
//   EFI_OUT_OF_RESOURCES: no pool for the volatile image, or the records and
//     the new one do not fit the store or its quotas; the store is as it was.
//   EFI_NOT_AVAILABLE_YET: an NV reclaim before the write service is ready
//     (NvStoreBase is still the NV cache); nothing is done.
//   EFI_NOT_FOUND: no fault-tolerant write service; EFI_ABORTED: the store's
//     place in its FVB cannot be worked out; GetFvbByAddress's or SafeWrite's
//     error. The NV store is as it was, and the totals are counted from it.
//   A runtime cache's failure to synchronise, after a success.
[[nodiscard]] EFI_STATUS Reclaim(EFI_PHYSICAL_ADDRESS StoreBase, UINT32 *LastOffset,
                                 BOOLEAN IsVolatile, VARIABLE_POSITION *UpdatingPosition,
                                 const UINT8 *NewRecord, UINTN NewRecordSize);

// The one reclaim at ready-to-boot that leaves the OS room for a largest
// variable: the NV store is compacted when less than the largest variable of
// either kind would still fit. Its outcome is not reported.
void ReclaimAtBootEnd();

} // namespace Ostrel
