/*
 * Fills the partition's entry record from the memory layout, copies it into the mapped memory and
 * returns its partition address.
 */
#include "platform/BootInfo.h"

#include <cstring>

namespace Platform {

static_assert(sizeof(BootInfoRecord) <= DEFAULT_LAYOUT.BootInfo.Size);

uint32_t WriteBootInfo(std::span<uint8_t> Memory, const PartitionLayout &Layout, uint32_t FvSize) {
  const uint32_t Address = Layout.BootInfo.Base;
  BootInfoRecord Record{};
  PARTITION_BOOT_INFO &Info = Record.Info;
  Info.Version = PARTITION_BOOT_INFO_VERSION;
  Info.MemoryBase = Layout.Memory.Base;
  Info.MemoryLimit = Layout.Memory.End();
  Info.FvBase = Layout.Volume.Base;
  Info.StackBase = Layout.Stacks.Base;
  Info.HeapBase = Layout.Heap.Base;
  Info.NsBufferBase = Layout.NsBuffer.Base;
  Info.SharedBufferBase = Layout.SharedBuffer.Base;
  Info.FvSize = FvSize;
  // The region is divided by Layout.CpuCount, not by the CpuCount field below: with 4 in the
  // layout, each stack gets a quarter.
  Info.PerCpuStackSize = Layout.Stacks.Size / Layout.CpuCount;
  Info.HeapSize = Layout.Heap.Size;
  Info.NsBufferSize = Layout.NsBuffer.Size;
  Info.PerCpuSharedBufferSize = Layout.SharedBuffer.Size / Layout.CpuCount;
  Info.MemoryRegionCount = PARTITION_MEMORY_REGION_COUNT;
  Info.CpuCount = 1;
  // An address in the partition's space, not a host pointer.
  Info.CpuInfo = Address + offsetof(BootInfoRecord, Cpu);
  Record.Cpu[0].Mpidr = PRIMARY_MPIDR;
  Record.Cpu[0].LinearId = 0;
  Record.Cpu[0].Flags = PARTITION_CPU_PRIMARY;
  // Subtracting the memory base turns the partition address into an offset in the host's mapping.
  std::memcpy(Memory.data() + (Address - Layout.Memory.Base), &Record, sizeof(Record));
  return Address;
}

} // namespace Platform
