// Keeping the normal world's runtime caches in step with the stores.
#include "variable/service/RuntimeCacheSync.h"
#include "base/BaseMemory.h"
#include "variable/service/NormalWorldBuffer.h"

namespace Ostrel {

namespace {

// The store a cache copies, and the bytes of it that may be copied: its Size,
// never more than it really has. NULL for a store that does not exist.
UINT8 *SourceOf(const RUNTIME_CACHE *Cache, UINT32 *Size) {
  const RUNTIME_CACHE_CONTEXT &Caches = gVariableState->RuntimeCache;
  UINT32 Slot = VARIABLE_STORE_VOLATILE;
  UINT8 *Store = PointerAt<UINT8>(gVariableState->VolatileStoreBase);
  if (Cache == &Caches.HobCache) {
    Slot = VARIABLE_STORE_HOB;
    Store = PointerAt<UINT8>(gVariableState->HobStoreBase);
  } else if (Cache == &Caches.NvCache) {
    Slot = VARIABLE_STORE_NV_CACHE;
    Store = reinterpret_cast<UINT8 *>(gNvVariableCache);
  }
  *Size = SlotStoreSize(Slot);
  return Store;
}

UINT32 Smaller(UINT64 Left, UINT64 Right) {
  return static_cast<UINT32>(Left < Right ? Left : Right);
}

// The pending range of Cache, held to its store and to its Capacity, copied
// into the normal world's copy; the range is then clear.
void CopyPending(RUNTIME_CACHE *Cache) {
  UINT32 SourceSize = 0;
  const UINT8 *Source = SourceOf(Cache, &SourceSize);
  const UINT32 Limit = Smaller(SourceSize, Cache->Capacity);
  if (Source != nullptr && Cache->PendingOffset < Limit) {
    const UINT32 Count = Smaller(Cache->PendingLength, Limit - Cache->PendingOffset);
    CopyMem(reinterpret_cast<UINT8 *>(Cache->Store) + Cache->PendingOffset,
            Source + Cache->PendingOffset, Count);
  }
  Cache->PendingOffset = 0;
  Cache->PendingLength = 0;
}

// A full copy of the store is pending, and the copy carries its signature.
void PrepareFullCopy(RUNTIME_CACHE *Cache) {
  UINT32 SourceSize = 0;
  const UINT8 *Source = SourceOf(Cache, &SourceSize);
  Cache->PendingOffset = 0;
  Cache->PendingLength = SourceSize;
  if (Source != nullptr) {
    CopyMem(Cache->Store, Source, sizeof(EFI_GUID));
  }
}

} // namespace

EFI_STATUS SynchronizeRuntimeCache(RUNTIME_CACHE *Cache, UINTN Length) {
  if (Cache == nullptr || Cache->Store == nullptr) {
    return EFI_SUCCESS;
  }
  RUNTIME_CACHE_CONTEXT &Caches = gVariableState->RuntimeCache;
  if (Caches.PendingUpdate == nullptr || Caches.ReadLock == nullptr) {
    return EFI_UNSUPPORTED;
  }
  // The range may claim more than the copy holds: only the copy is bounded.
  UINT64 NewLength = Length;
  if (ReadNormalWorldFlag(Caches.PendingUpdate) && Cache->PendingLength > 0) {
    const UINT64 Pending = static_cast<UINT64>(Cache->PendingOffset) + Cache->PendingLength;
    NewLength = Pending > NewLength ? Pending : NewLength;
  }
  Cache->PendingOffset = 0;
  Cache->PendingLength = Smaller(NewLength, 0xFFFFFFFFu);

  WriteNormalWorldFlag(Caches.PendingUpdate, TRUE);
  NormalWorldBarrier();
  if (!ReadNormalWorldFlag(Caches.ReadLock)) {
    return FlushPendingCacheUpdates();
  }
  // The normal world is reading its copy; the next flush brings it up to date.
  return EFI_SUCCESS;
}

EFI_STATUS SynchronizeWholeRuntimeCache(RUNTIME_CACHE *Cache) {
  if (Cache == nullptr || Cache->Store == nullptr) {
    return EFI_SUCCESS;
  }
  UINT32 Size = 0;
  CopyMem(&Size, reinterpret_cast<UINT8 *>(Cache->Store) + offsetof(VAR_STORE_HEADER, Size),
          sizeof(Size));
  return SynchronizeRuntimeCache(Cache, Size);
}

EFI_STATUS FlushPendingCacheUpdates() {
  RUNTIME_CACHE_CONTEXT &Caches = gVariableState->RuntimeCache;
  if (Caches.NvCache.Store == nullptr || Caches.VolatileCache.Store == nullptr ||
      Caches.PendingUpdate == nullptr) {
    return EFI_UNSUPPORTED;
  }
  if (!ReadNormalWorldFlag(Caches.PendingUpdate)) {
    return EFI_SUCCESS;
  }
  if (Caches.HobCache.Store != nullptr && gVariableState->HobStoreBase != 0) {
    CopyPending(&Caches.HobCache);
  }
  CopyPending(&Caches.NvCache);
  CopyPending(&Caches.VolatileCache);
  NormalWorldBarrier();
  WriteNormalWorldFlag(Caches.PendingUpdate, FALSE);
  return EFI_SUCCESS;
}

void RegisterRuntimeCaches(const RUNTIME_CACHE_CONTEXT &Registered) {
  RUNTIME_CACHE_CONTEXT &Caches = gVariableState->RuntimeCache;
  Caches = Registered;
  if (Caches.HobCache.Store != nullptr && gVariableState->HobStoreBase != 0) {
    PrepareFullCopy(&Caches.HobCache);
  }
  PrepareFullCopy(&Caches.NvCache);
  PrepareFullCopy(&Caches.VolatileCache);
  WriteNormalWorldFlag(Caches.PendingUpdate, TRUE);
  WriteNormalWorldFlag(Caches.ReadLock, FALSE);
  WriteNormalWorldFlag(Caches.HobFlushComplete, FALSE);
}

} // namespace Ostrel
