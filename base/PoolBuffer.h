// A move-only owner of an MM pool buffer: frees it through the MM system table
// on every return path unless Release() handed it on. It never clears memory.
#pragma once

#include "MmSystemTable.h"

class PoolBuffer {
public:
  PoolBuffer() = default;
  PoolBuffer(const EFI_MM_SYSTEM_TABLE *Table, VOID *Buffer) : Mmst(Table), Pointer(Buffer) {}
  PoolBuffer(PoolBuffer &&Other) : Mmst(Other.Mmst), Pointer(Other.Release()) {}
  PoolBuffer &operator=(PoolBuffer &&Other) {
    if (this != &Other) {
      Reset();
      Mmst = Other.Mmst;
      Pointer = Other.Release();
    }
    return *this;
  }
  PoolBuffer(const PoolBuffer &) = delete;
  PoolBuffer &operator=(const PoolBuffer &) = delete;
  ~PoolBuffer() { Reset(); }

  // Allocates Size bytes of EfiRuntimeServicesData pool.
  [[nodiscard]] static EFI_STATUS Allocate(const EFI_MM_SYSTEM_TABLE *Table, UINTN Size,
                                           PoolBuffer *Owner) {
    VOID *Buffer = nullptr;
    RETURN_IF_ERROR(Table->MmAllocatePool(EfiRuntimeServicesData, Size, &Buffer));
    *Owner = PoolBuffer(Table, Buffer);
    return EFI_SUCCESS;
  }

  template <typename T = VOID>
  T *Get() const {
    return static_cast<T *>(Pointer);
  }
  explicit operator bool() const { return Pointer != nullptr; }

  VOID *Release() {
    VOID *Buffer = Pointer;
    Pointer = nullptr;
    return Buffer;
  }

  void Reset() {
    if (Pointer != nullptr) {
      (void)Mmst->MmFreePool(Pointer); // a failed free leaves nothing to undo
      Pointer = nullptr;
    }
  }

private:
  const EFI_MM_SYSTEM_TABLE *Mmst = nullptr;
  VOID *Pointer = nullptr;
};
