// The boot information the partition finds at entry: PARTITION_BOOT_INFO
// (version 1, six memory regions) and one PARTITION_CPU_INFO for the primary
// CPU, built from the memory map and written at the start of the boot
// information region.
#pragma once

#include <cstdint>
#include <span>

#include "PartitionBootInfo.h"
#include "platform/PartitionLayout.h"

namespace Platform {

// MPIDR of the one CPU: affinity 0.0.0, with bit 31 set as on Arm (RES1).
inline constexpr uint64_t PRIMARY_MPIDR = 0x80000000;

struct BootInfoRecord {
  PARTITION_BOOT_INFO Info;
  PARTITION_CPU_INFO Cpu[1];
};
static_assert(offsetof(BootInfoRecord, Cpu) % 8 == 0);

// Writes the record into Memory (all of partition memory, mapped from
// Layout.Memory.Base) and returns its address as the partition sees it.
uint32_t WriteBootInfo(std::span<uint8_t> Memory, const PartitionLayout &Layout, uint32_t FvSize);

} // namespace Platform
