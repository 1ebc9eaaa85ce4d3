// Marks MM memory that nobody may touch (free runs, free pool blocks, the
// slack after an allocation) for AddressSanitizer, so that an overflow or a
// use after free inside MM memory is caught. Compiles to nothing otherwise.
#pragma once

#include "BaseTypes.h"

// GCC says it with __SANITIZE_ADDRESS__, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define BUILT_WITH_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BUILT_WITH_ADDRESS_SANITIZER 1
#endif
#endif

// The sanitizer build (PARTITION_SANITIZE) must poison: a compiler that
// builds with AddressSanitizer but says so in a way not seen above would
// otherwise turn the poisoning, and its test, into nothing without a word.
#if defined(PARTITION_SANITIZE) && !defined(BUILT_WITH_ADDRESS_SANITIZER)
#error "a sanitizer build whose compiler does not say AddressSanitizer is on"
#endif

#if defined(BUILT_WITH_ADDRESS_SANITIZER)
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
