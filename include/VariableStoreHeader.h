// The header that opens every variable store (NV, volatile, HOB), and the
// values that mark a store ready for use. The store's Signature fixes the
// record format: authenticated records or plain ones.
#pragma once

#include "BaseTypes.h"
#include "EfiGuid.h"

inline constexpr EFI_GUID VARIABLE_STORE_GUID = {
    0xDDCF3616, 0x3275, 0x4164, {0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D}};
inline constexpr EFI_GUID AUTHENTICATED_VARIABLE_STORE_GUID = {
    0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};

inline constexpr UINT8 VAR_STORE_FORMAT_READY = 0x5A;
inline constexpr UINT8 VAR_STORE_STATE_GOOD = 0xFE;

struct VAR_STORE_HEADER {
  EFI_GUID Signature;
  UINT32 Size; // the whole store, this header included
  UINT8 Format;
  UINT8 State;
  UINT16 Reserved;
  UINT32 Reserved1;
};
static_assert(sizeof(VAR_STORE_HEADER) == 28);
static_assert(offsetof(VAR_STORE_HEADER, Size) == 16);
static_assert(offsetof(VAR_STORE_HEADER, Format) == 20);
static_assert(offsetof(VAR_STORE_HEADER, State) == 21);
static_assert(offsetof(VAR_STORE_HEADER, Reserved) == 22);
static_assert(offsetof(VAR_STORE_HEADER, Reserved1) == 24);
