// The service's globals and its store list.
#include "variable/store/VariableState.h"

namespace Ostrel {

// Holds the globals the service shares and turns them into bounded views of its stores. SlotStore
// maps a slot number to a base and a byte capacity; StoreSlotArea, SlotStoreSize and InOwnStore
// all start from it, so they agree on which slots are empty. A size claimed by a store header is
// cut to that capacity. NvStoreArea and ScratchArea bypass the slots and dereference
// gVariableState unchecked, so they need the state record to exist.
constinit VARIABLE_SERVICE_STATE *gVariableState = nullptr;
constinit EFI_FIRMWARE_VOLUME_HEADER *gNvFvHeaderCache = nullptr;
constinit VAR_STORE_HEADER *gNvVariableCache = nullptr;
constinit EFI_PHYSICAL_ADDRESS gNvBase = 0;
constinit EFI_STATUS gUnavailableStatus = EFI_DEVICE_ERROR;
constinit BOOLEAN gAtRuntime = FALSE;
constinit UINT32 gRequestSource = VARIABLE_REQUEST_SOURCE_UNTRUSTED;
constinit StoreFormat::ENUMERATION_CURSOR gEnumerationCursor = {};

void ForgetEnumerationCursor() {
  gEnumerationCursor.Valid = FALSE;
}

// The volume header comes first in the copy, so a cache 0x48 bytes in has NV_REGION_SIZE - 0x48
// bytes. A missing or out-of-range pointer gives 0, from which StoreArea makes an empty area.
UINTN NvStoreCapacity() {
  const UINTN CopyStart = AddressOf(gNvFvHeaderCache);
  const UINTN CacheStart = AddressOf(gNvVariableCache);
  if (gNvFvHeaderCache == nullptr || gNvVariableCache == nullptr || CacheStart < CopyStart ||
      CacheStart - CopyStart > NV_REGION_SIZE) {
    return 0;
  }
  return NV_REGION_SIZE - (CacheStart - CopyStart);
}

namespace {

// A slot's store and the bytes it has; FALSE when the slot is empty.
bool SlotStore(UINT32 Slot, VOID **Store, UINTN *Capacity) {
  if (gVariableState == nullptr) {
    return false;
  }
  switch (Slot) {
  case VARIABLE_STORE_VOLATILE:
    *Store = PointerAt(gVariableState->VolatileStoreBase);
    *Capacity = VOLATILE_STORE_SIZE;
    break;
  case VARIABLE_STORE_HOB:
    *Store = PointerAt(gVariableState->HobStoreBase);
    *Capacity = gVariableState->HobStoreSize;
    break;
  case VARIABLE_STORE_NV_CACHE:
    *Store = gNvVariableCache;
    *Capacity = NvStoreCapacity();
    break;
  default:
    return false;
  }
  return *Store != nullptr;
}

} // namespace

bool StoreSlotArea(UINT32 Slot, VARIABLE_STORE_AREA *Area) {
  VOID *Store = nullptr;
  UINTN Capacity = 0;
  if (!SlotStore(Slot, &Store, &Capacity)) {
    return false;
  }
  *Area = StoreArea(Store, Capacity);
  return true;
}

StoreFormat::VARIABLE_STORE_LIST StoreList() {
  StoreFormat::VARIABLE_STORE_LIST List{};
  for (UINT32 Slot = 0; Slot < VARIABLE_STORE_SLOT_COUNT; Slot++) {
    if (!StoreSlotArea(Slot, &List.Areas[Slot])) {
      List.Areas[Slot] = {nullptr, nullptr};
    }
  }
  return List;
}

UINT32 SlotStoreSize(UINT32 Slot) {
  VOID *Store = nullptr;
  UINTN Capacity = 0;
  UINT32 Size = 0;
  if (!SlotStore(Slot, &Store, &Capacity) ||
      EFI_ERROR(ByteView(Store, Capacity).Read32(offsetof(VAR_STORE_HEADER, Size), &Size))) {
    return 0;
  }
  // An erased header reads as Size 0xFFFFFFFF and so yields Capacity.
  return Size < Capacity ? Size : static_cast<UINT32>(Capacity);
}

UINT8 *InOwnStore(const UINT8 *Position) {
  for (UINT32 Slot = 0; Slot < VARIABLE_STORE_SLOT_COUNT; Slot++) {
    VOID *Store = nullptr;
    UINTN Capacity = 0;
    if (!SlotStore(Slot, &Store, &Capacity)) {
      continue;
    }
    UINT8 *Base = static_cast<UINT8 *>(Store);
    // Compared as integers, because Position may belong to another store. The bound is inclusive:
    // a walk of a full store stops exactly at its end.
    if (AddressOf(Position) >= AddressOf(Base) &&
        AddressOf(Position) - AddressOf(Base) <= Capacity) {
      return Base + (AddressOf(Position) - AddressOf(Base));
    }
  }
  return nullptr;
}

VARIABLE_STORE_AREA NvStoreArea() {
  // The live store is held to the cache's capacity, whatever Size its own header claims.
  return StoreArea(PointerAt(gVariableState->NvStoreBase), NvStoreCapacity());
}

UINT8 *ScratchArea() {
  return PointerAt<UINT8>(gVariableState->VolatileStoreBase) + VOLATILE_STORE_SIZE;
}

} // namespace Ostrel
