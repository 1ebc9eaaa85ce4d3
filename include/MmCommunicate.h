// EFI_MM_COMMUNICATE_HEADER as the normal world lays it out (packed, 32-bit).
// The payload handed to handlers starts at offset 20; the CPU driver counts a
// buffer as MessageLength + 21 bytes (the two fields and one byte of data).
#pragma once

#include "BaseTypes.h"
#include "EfiGuid.h"

struct __attribute__((packed)) EFI_MM_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;
  UINT32 MessageLength;
  UINT8 Data[1];
};
static_assert(offsetof(EFI_MM_COMMUNICATE_HEADER, MessageLength) == 16);
static_assert(offsetof(EFI_MM_COMMUNICATE_HEADER, Data) == 20);
static_assert(sizeof(EFI_MM_COMMUNICATE_HEADER) == 21);

inline constexpr UINTN MM_COMMUNICATE_HEADER_SIZE = 20;
inline constexpr UINTN MM_COMMUNICATE_MINIMUM_SIZE = sizeof(EFI_MM_COMMUNICATE_HEADER);
