// An array of pointers in MM pool that grows by eight slots at a time, for the
// lists the checks keep in registration order (property entries, check
// handlers). Growth allocates the larger array zeroed, copies the old
// pointers and frees the old array; a failed growth leaves the array as it
// was. Zero-initialised, it is an empty array.
#pragma once

#include "EfiStatus.h"
#include "base/BaseMemory.h"
#include "base/CheckedMath.h"
#include "variable/OstrelImage.h"

namespace Ostrel {

inline constexpr UINTN GROWABLE_ARRAY_STEP = 8;

template <typename T>
struct GROWABLE_ARRAY {
  T *Items;
  UINTN Count;
  UINTN Capacity;
};

//   EFI_OUT_OF_RESOURCES: the array could not grow; nothing changed.
template <typename T>
[[nodiscard]] EFI_STATUS AppendItem(GROWABLE_ARRAY<T> *Array, T Item) {
  if (Array->Count == Array->Capacity) {
    UINTN Capacity = 0;
    UINTN Bytes = 0;
    VOID *Larger = nullptr;
    if (!CheckedAdd(Array->Capacity, GROWABLE_ARRAY_STEP, &Capacity) ||
        !CheckedMultiply(Capacity, sizeof(T), &Bytes) ||
        EFI_ERROR(gMmst->MmAllocatePool(EfiRuntimeServicesData, Bytes, &Larger))) {
      return EFI_OUT_OF_RESOURCES;
    }
    ZeroMem(Larger, Bytes);
    if (Array->Items != nullptr) {
      CopyMem(Larger, Array->Items, Array->Count * sizeof(T));
      (void)gMmst->MmFreePool(Array->Items); // a failed free leaves nothing to undo
    }
    Array->Items = static_cast<T *>(Larger);
    Array->Capacity = Capacity;
  }
  Array->Items[Array->Count] = Item;
  Array->Count++;
  return EFI_SUCCESS;
}

} // namespace Ostrel
