// The UEFI and PI base types, fixed for the 32-bit Arm target.
//
// Every address, pointer and UINTN is 32 bits. UINT64 and INT64 fields are
// 8-byte aligned inside structures, as the Arm procedure call standard lays
// them out; the i386 ABI would align them at 4, so the typedefs carry it.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t UINT8;
typedef int8_t INT8;
typedef uint16_t UINT16;
typedef int16_t INT16;
typedef uint32_t UINT32;
typedef int32_t INT32;
typedef uint64_t UINT64 __attribute__((aligned(8)));
typedef int64_t INT64 __attribute__((aligned(8)));
typedef uint32_t UINTN;
typedef int32_t INTN;
typedef uint8_t BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;
typedef UINT64 EFI_LBA;
typedef VOID *EFI_HANDLE;

inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

// One past the last 32-bit address: no buffer, image or list reaches beyond it.
inline constexpr UINT64 ADDRESS_SPACE_END = 0x100000000ull;

static_assert(sizeof(UINTN) == sizeof(void *), "the partition is a 32-bit program");
static_assert(sizeof(VOID *) == 4 && sizeof(EFI_HANDLE) == 4);
static_assert(alignof(UINT64) == 8 && alignof(INT64) == 8);
static_assert(sizeof(CHAR16) == 2);

// A record signature: four characters read as a little-endian UINT32.
constexpr UINT32 FourCharacterSignature(const char (&Text)[5]) {
  return static_cast<UINT32>(static_cast<UINT8>(Text[0])) |
         static_cast<UINT32>(static_cast<UINT8>(Text[1])) << 8 |
         static_cast<UINT32>(static_cast<UINT8>(Text[2])) << 16 |
         static_cast<UINT32>(static_cast<UINT8>(Text[3])) << 24;
}

// The address of a pointer as the partition sees it, and back.
inline UINTN AddressOf(const volatile VOID *Pointer) {
  return reinterpret_cast<UINTN>(Pointer);
}

template <typename T = VOID>
inline T *PointerAt(UINT64 Address) {
  return reinterpret_cast<T *>(static_cast<UINTN>(Address));
}
