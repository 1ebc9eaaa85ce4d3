// What the update path needs from space accounting, the HOB flush and the
// normal world's runtime caches: moving the HOB store's variables into the NV
// store, asking whether a set of writes fits, and pushing a store change to
// the normal world's copy of that store.
#pragma once

#include "EfiStatus.h"
#include "variable/VariableState.h"

namespace Ostrel {

// One write whose room is asked for: on input VariableSize is its data size;
// CheckRemainingSpace overwrites it with the whole stored record's size.
struct VARIABLE_SPACE_REQUEST {
  const EFI_GUID *VendorGuid;
  const CHAR16 *VariableName;
  UINTN VariableSize;
};

// Moves every live HOB variable into the NV store and drops the HOB store.
// With a name and GUID, that variable is only marked deleted in the HOB copy
// (the caller has just written or deleted it).
void FlushHobStore(const CHAR16 *VariableName, const EFI_GUID *VendorGuid);

// Marks Length bytes of Cache's store as changed and copies them into the
// normal world's copy unless it is reading it.
//   EFI_SUCCESS: copied, marked for the next flush, or no copy registered.
[[nodiscard]] EFI_STATUS SynchronizeRuntimeCache(RUNTIME_CACHE *Cache, UINTN Length);

// TRUE when every write of Requests (a list ended by NULL) fits in the space
// that records with Attributes may still use.
BOOLEAN CheckRemainingSpace(UINT32 Attributes, VARIABLE_SPACE_REQUEST *const *Requests);

} // namespace Ostrel
