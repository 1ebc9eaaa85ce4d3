// GUID comparison and copy. GUIDs inside buffers, HOBs and volumes need not be
// aligned, so they are read in 16-bit pieces and compared as two 8-byte halves.
#pragma once

#include "EfiGuid.h"

BOOLEAN CompareGuid(const EFI_GUID *First, const EFI_GUID *Second);
EFI_GUID *CopyGuid(EFI_GUID *Destination, const EFI_GUID *Source);
