// The CPU driver's request entry, which the core's request loop calls for
// every request through the CPU entry slot.
#pragma once

#include "EfiStatus.h"

typedef EFI_STATUS (*CPU_REQUEST_ENTRY)(UINT32 EventId, UINT32 CpuIndex, UINT32 BufferAddress);
