// Marks MM memory that nobody may touch (free runs, free pool blocks, the
// slack after an allocation) for AddressSanitizer, so that an overflow or a
// use after free inside MM memory is caught. Compiles to nothing otherwise.
#pragma once

#include "BaseTypes.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __asan_poison_memory_region(void const volatile *Address, size_t Size);
extern "C" void __asan_unpoison_memory_region(void const volatile *Address, size_t Size);
inline void PoisonMemory(const volatile VOID *Address, UINTN Size) {
  __asan_poison_memory_region(Address, Size);
}
inline void UnpoisonMemory(const volatile VOID *Address, UINTN Size) {
  __asan_unpoison_memory_region(Address, Size);
}
#else
inline void PoisonMemory(const volatile VOID *, UINTN) {}
inline void UnpoisonMemory(const volatile VOID *, UINTN) {}
#endif
