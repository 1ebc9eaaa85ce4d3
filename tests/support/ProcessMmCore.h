// One MM core for a whole test or benchmark program, never torn down: for
// code whose allocations outlive any one test, as OpenSSL's global tables do
// once its allocator draws on MM pool. A program that uses it makes no
// MmCoreEnvironment of its own, since that would start the core afresh.
#pragma once

#include "MmSystemTable.h"

// 16 MiB of MMRAM, as the partition's heap has.
EFI_MM_SYSTEM_TABLE *ProcessMmCore();
