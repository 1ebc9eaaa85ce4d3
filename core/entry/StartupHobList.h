// The start-up HOB list: built at HeapBase from the boot information before
// core start-up, in the order the drivers and core start-up expect it (the
// handoff HOB, the firmware volume, the partition's memory, the processors,
// the normal-world buffer, the CPU entry slot and the MMRAM ranges).
#pragma once

#include "PartitionBootInfo.h"

namespace Halvard {

// The largest processor count whose processor HOB still fits a HobLength.
UINT32 MaxStartupCpus();

// Bytes the list takes for CpuCount processors, the end-of-list HOB included.
UINT64 StartupHobListSize(UINT32 CpuCount);

// Builds the list and points gHobList at it. The caller has checked that the
// heap holds StartupHobListSize(Info.CpuCount) bytes at an 8-byte aligned
// HeapBase, and that CpuCount is at most MaxStartupCpus().
void BuildStartupHobList(const PARTITION_BOOT_INFO &Info);

} // namespace Halvard
