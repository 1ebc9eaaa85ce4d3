// The allocator's start state, and the conveniences the core's own code uses.
// They call through gMmst, as a driver would, so every allocation takes the
// one path that the system table offers.
#include "core/services/Allocator.h"

#include "base/BaseMemory.h"
#include "core/services/AllocatorBookkeeping.h"
#include "core/services/CoreServices.h"

namespace Halvard {

void InitializeMemoryServices() {
  InitializeListHead(&FreePageList);
  for (LIST_ENTRY &Head : PoolFreeLists) {
    InitializeListHead(&Head);
  }
}

VOID *AllocatePool(UINTN Size) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gMmst->MmAllocatePool(EfiRuntimeServicesData, Size, &Buffer))) {
    return nullptr;
  }
  return Buffer;
}

VOID *AllocateZeroPool(UINTN Size) {
  VOID *Buffer = AllocatePool(Size);
  if (Buffer != nullptr) {
    ZeroMem(Buffer, Size);
  }
  return Buffer;
}

VOID *AllocatePages(UINTN Pages) {
  if (Pages == 0) {
    return nullptr;
  }
  EFI_PHYSICAL_ADDRESS Memory = 0;
  if (EFI_ERROR(gMmst->MmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, Pages, &Memory))) {
    return nullptr;
  }
  return PointerAt(Memory);
}

VOID FreePool(VOID *Buffer) {
  (void)gMmst->MmFreePool(Buffer); // the convenience returns nothing
}

} // namespace Halvard
