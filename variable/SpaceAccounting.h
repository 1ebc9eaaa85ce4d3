// Space accounting, the HOB flush and the normal world's runtime caches: the
// three services beside the update path.
//
// The HOB flush moves the HOB store's variables into the NV store, and drops
// the HOB store once all of them are there. The space queries answer how much
// room records with some attributes may still take. The runtime caches are the
// normal world's copies of the three stores, in normal-world memory that the
// normal world may rewrite at any time: every change of a store is marked as
// pending on its copy and copied there unless the normal world holds its read
// lock. No copy into a cache leaves the secure store it comes from, nor the
// Capacity its cache was registered with, whatever Size the normal world
// writes into the header of its copy.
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

// Moves every HOB variable (its record in 0x3F, or the 0x3E one of a
// replacement that never finished) into the NV store and drops the HOB store.
// With a name and GUID, that variable is only marked deleted in the HOB copy
// (the caller has just written or deleted it). When a variable cannot be
// written the HOB store stays, without the variables that were written;
// records whose names are not one terminated string are left behind, as no
// request can name them.
void FlushHobStore(const CHAR16 *VariableName, const EFI_GUID *VendorGuid);

// The UEFI QueryVariableInfo, also the MM variable protocol's member.
//   EFI_INVALID_PARAMETER: an output pointer is NULL; Attributes is 0, holds
//     non-volatile alone, runtime without boot services access, a hardware
//     error record without non-volatile, or (at run time) lacks runtime access.
//   EFI_UNSUPPORTED: EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS; no access bit;
//     time-based authentication while the authentication layer is not
//     initialised; a hardware error record without time-based authentication.
//   EFI_SUCCESS: the three sizes are written.
EFI_STATUS QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                             UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize);

// TRUE when every write of Requests (a list ended by NULL) fits in the space
// that records with Attributes may still use; before run time the records the
// writes replace count as room.
BOOLEAN CheckRemainingSpace(UINT32 Attributes, VARIABLE_SPACE_REQUEST *const *Requests);

// Marks Length bytes of Cache's store (from its start) as changed, and copies
// every pending change unless the normal world holds its read lock.
//   EFI_SUCCESS: copied, marked for the next flush, or no copy registered.
//   EFI_UNSUPPORTED: the normal world's flags are not registered.
[[nodiscard]] EFI_STATUS SynchronizeRuntimeCache(RUNTIME_CACHE *Cache, UINTN Length);

// SynchronizeRuntimeCache for the whole of Cache's copy: the Size in its
// header, read once from normal-world memory.
[[nodiscard]] EFI_STATUS SynchronizeWholeRuntimeCache(RUNTIME_CACHE *Cache);

// Copies every pending change into the normal world's caches.
//   EFI_UNSUPPORTED: the NV or volatile cache, or the flags, are not registered.
//   EFI_SUCCESS: otherwise.
[[nodiscard]] EFI_STATUS FlushPendingCacheUpdates();

// Takes over the normal world's flags and caches (their Store and Capacity
// checked by the caller to lie in the normal-world buffer), marks a full copy
// of each store as pending, gives each copy its store's signature and sets
// the flags for a first flush.
void RegisterRuntimeCaches(const RUNTIME_CACHE_CONTEXT &Caches);

} // namespace Ostrel
