// The image-wide pointers of Ostrel, kept by its driver prologue: the MM
// system table through which it reaches every core service, and the core's
// copy of the start-up HOB list. Written once at entry; NULL before it.
#pragma once

#include "MmSystemTable.h"

namespace Ostrel {

extern EFI_MM_SYSTEM_TABLE *gMmst;
extern VOID *gHobList;

} // namespace Ostrel
