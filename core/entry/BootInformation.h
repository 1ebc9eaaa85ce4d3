// The partition manager's boot information as start-up takes it: one copy of
// the record's own bytes, read once, and the checks that say whether the rest
// of start-up can build on that copy.
#pragma once

#include "PartitionBootInfo.h"

namespace Halvard {

// Copies the PARTITION_BOOT_INFO_SIZE bytes of the record at Address into
// *Info (the structure's padding is cleared, never read from the manager).
// FALSE when Address is 0: there is no record.
BOOLEAN CopyBootInformation(UINT32 Address, PARTITION_BOOT_INFO *Info);

// Boot information the rest of start-up can build on: version 1, CPU
// information given, the six memory regions start-up describes, no more CPUs
// than a processor HOB can hold, and an 8-byte aligned heap that holds the
// start-up HOB list and ends below 4 GiB.
BOOLEAN BootInfoIsUsable(const PARTITION_BOOT_INFO &Info);

} // namespace Halvard
