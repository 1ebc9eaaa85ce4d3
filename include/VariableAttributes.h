// The UEFI variable attribute bits, as SetVariable takes them and as records
// store them (a stored record never holds EFI_VARIABLE_APPEND_WRITE), and the
// masks the variable service checks them with.
#pragma once

#include "BaseTypes.h"

inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x00000001;
inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002;
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004;
inline constexpr UINT32 EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x00000008;
inline constexpr UINT32 EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x00000010;
inline constexpr UINT32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x00000020;
inline constexpr UINT32 EFI_VARIABLE_APPEND_WRITE = 0x00000040;

// Every defined bit.
inline constexpr UINT32 VARIABLE_ATTRIBUTES_VALID = 0x0000007F;
// Every defined bit but EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS.
inline constexpr UINT32 VARIABLE_ATTRIBUTES_WITHOUT_AUTHENTICATED_WRITE =
    VARIABLE_ATTRIBUTES_VALID & ~EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
// The two authentication bits.
inline constexpr UINT32 VARIABLE_ATTRIBUTES_AUTHENTICATION =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

static_assert(VARIABLE_ATTRIBUTES_WITHOUT_AUTHENTICATED_WRITE == 0x6F);

// A write that deletes its variable rather than giving it a value: no data
// without EFI_VARIABLE_APPEND_WRITE (an empty append changes nothing), or
// attributes 0 whatever the data.
constexpr bool IsDeleteRequest(UINT32 Attributes, UINTN DataSize) {
  return ((Attributes & EFI_VARIABLE_APPEND_WRITE) == 0 && DataSize == 0) || Attributes == 0;
}
static_assert(VARIABLE_ATTRIBUTES_AUTHENTICATION == 0x30);
