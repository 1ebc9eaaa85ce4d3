#include "core/entry/BootInformation.h"

#include "base/BaseMemory.h"
#include "core/entry/StartupHobList.h"

namespace Halvard {

BOOLEAN CopyBootInformation(UINT32 Address, PARTITION_BOOT_INFO *Info) {
  if (Address == 0) {
    return FALSE;
  }
  // A record placed flush against the end of memory ends at its last field.
  ZeroMem(Info, sizeof(*Info));
  CopyMem(Info, PointerAt(Address), PARTITION_BOOT_INFO_SIZE);
  return TRUE;
}

BOOLEAN BootInfoIsUsable(const PARTITION_BOOT_INFO &Info) {
  if (Info.Version != PARTITION_BOOT_INFO_VERSION || Info.CpuInfo == 0) {
    return FALSE;
  }
  // A record whose region count is not the six start-up describes, or whose
  // heap cannot hold the start-up HOB list, is as unusable as one without
  // CPU information.
  if (Info.MemoryRegionCount != PARTITION_MEMORY_REGION_COUNT || Info.CpuCount > MaxStartupCpus()) {
    return FALSE;
  }
  // The HOB list's 64-bit fields need 8-byte alignment, and its free-memory
  // top (HeapBase + HeapSize) must be a 32-bit address.
  const UINT64 HeapBase = static_cast<UINT32>(Info.HeapBase);
  const UINT64 HeapSize = static_cast<UINT32>(Info.HeapSize);
  return HeapBase % 8 == 0 && HeapBase + HeapSize < ADDRESS_SPACE_END &&
         HeapSize >= StartupHobListSize(Info.CpuCount);
}

} // namespace Halvard
