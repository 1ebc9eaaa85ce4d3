// Compaction of a full store: a new image with only the live records and,
// optionally, one new record at its end replaces the store.
#pragma once

#include "EfiStatus.h"
#include "variable/VariableState.h"

namespace Ostrel {

// Compacts the store at StoreBase (the volatile store, or the NV store at
// NvStoreBase), leaving out UpdatingPosition's Current and InTransition and
// adding NewRecord (NewRecordSize bytes, aligned) at the end. On success
// LastOffset is the new end of the records and UpdatingPosition's Current the
// new record.
//   EFI_OUT_OF_RESOURCES: the records and the new one do not fit; the store
//                         is as it was.
[[nodiscard]] EFI_STATUS Reclaim(EFI_PHYSICAL_ADDRESS StoreBase, UINT32 *LastOffset,
                                 BOOLEAN IsVolatile, VARIABLE_POSITION *UpdatingPosition,
                                 const UINT8 *NewRecord, UINTN NewRecordSize);

// The one reclaim at ready-to-boot that leaves the OS room for a largest
// variable; its outcome is not reported.
void ReclaimAtBootEnd();

} // namespace Ostrel
