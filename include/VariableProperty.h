// The property of a variable that the variable service enforces once its
// checks are locked: read-only, the exact attributes, and the size range of
// its payload. Other MM drivers and the normal world set and read it by
// name and vendor GUID.
#pragma once

#include "BaseTypes.h"

inline constexpr UINT16 VARIABLE_PROPERTY_REVISION = 1;
inline constexpr UINT8 VARIABLE_PROPERTY_READ_ONLY = 0x01;
// MaxSize for a variable of any size.
inline constexpr UINT32 VARIABLE_PROPERTY_SIZE_UNLIMITED = 0xFFFFFFFF;

struct VARIABLE_PROPERTY {
  UINT16 Revision; // a property of another revision counts as absent
  UINT8 Property;
  UINT8 Reserved;
  UINT32 Attributes; // without EFI_VARIABLE_APPEND_WRITE; 0 for any
  UINT32 MinSize;
  UINT32 MaxSize;
};
static_assert(sizeof(VARIABLE_PROPERTY) == 16);
static_assert(offsetof(VARIABLE_PROPERTY, Property) == 2);
static_assert(offsetof(VARIABLE_PROPERTY, Attributes) == 4);
static_assert(offsetof(VARIABLE_PROPERTY, MinSize) == 8);
static_assert(offsetof(VARIABLE_PROPERTY, MaxSize) == 12);
