// Memory copy, fill and compare as every image carries them: no alignment
// requirement, and copies may overlap in either direction.
#pragma once

#include "BaseTypes.h"

VOID *CopyMem(VOID *Destination, const VOID *Source, UINTN Length);
VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value);
VOID *ZeroMem(VOID *Buffer, UINTN Length);
// Returns 0 when equal, else the difference of the first differing bytes.
INTN CompareMem(const VOID *First, const VOID *Second, UINTN Length);
