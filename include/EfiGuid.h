// EFI_GUID: 16 bytes, no alignment required when compared or copied.
#pragma once

#include "BaseTypes.h"

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16 && offsetof(EFI_GUID, Data4) == 8);
