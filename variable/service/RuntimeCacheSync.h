// The normal world's runtime caches: its copies of the three stores, in
// normal-world memory that the normal world may rewrite at any time. Every
// change of a store is marked as pending on its copy and copied there unless
// the normal world holds its read lock. No copy into a cache leaves the
// secure store it comes from, nor the Capacity its cache was registered with,
// whatever Size the normal world writes into the header of its copy.
#pragma once

#include "EfiStatus.h"
#include "variable/store/VariableState.h"

namespace Ostrel {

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
