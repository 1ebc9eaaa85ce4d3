// The boot information record the partition manager hands the partition at
// entry, and its per-CPU entries. Written by the partition manager; read once
// by the core's start-up.
#pragma once

#include "BaseTypes.h"

struct PARTITION_BOOT_INFO {
  UINT8 HeaderByte0;
  UINT8 Version;
  UINT8 HeaderRest[6];
  UINT64 MemoryBase;
  UINT64 MemoryLimit;
  UINT64 FvBase;
  UINT64 StackBase;
  UINT64 HeapBase;
  UINT64 NsBufferBase;
  UINT64 SharedBufferBase;
  UINT64 FvSize;
  UINT64 PerCpuStackSize;
  UINT64 HeapSize;
  UINT64 NsBufferSize;
  UINT64 PerCpuSharedBufferSize;
  UINT32 MemoryRegionCount;
  UINT32 CpuCount;
  UINT32 CpuInfo;
};
static_assert(offsetof(PARTITION_BOOT_INFO, Version) == 0x01);
static_assert(offsetof(PARTITION_BOOT_INFO, MemoryBase) == 0x08);
static_assert(offsetof(PARTITION_BOOT_INFO, FvBase) == 0x18);
static_assert(offsetof(PARTITION_BOOT_INFO, HeapBase) == 0x28);
static_assert(offsetof(PARTITION_BOOT_INFO, SharedBufferBase) == 0x38);
static_assert(offsetof(PARTITION_BOOT_INFO, FvSize) == 0x40);
static_assert(offsetof(PARTITION_BOOT_INFO, PerCpuSharedBufferSize) == 0x60);
static_assert(offsetof(PARTITION_BOOT_INFO, MemoryRegionCount) == 0x68);
static_assert(offsetof(PARTITION_BOOT_INFO, CpuCount) == 0x6C);
static_assert(offsetof(PARTITION_BOOT_INFO, CpuInfo) == 0x70);

// The record ends after CpuInfo. The structure is longer (0x78): the 8-byte
// alignment of its 64-bit fields pads it, and those 4 bytes are not the
// manager's to give, so nobody copies more than this.
inline constexpr UINTN PARTITION_BOOT_INFO_SIZE = offsetof(PARTITION_BOOT_INFO, CpuInfo) + 4;
static_assert(PARTITION_BOOT_INFO_SIZE == 0x74 && sizeof(PARTITION_BOOT_INFO) == 0x78);

inline constexpr UINT8 PARTITION_BOOT_INFO_VERSION = 1;
inline constexpr UINT32 PARTITION_MEMORY_REGION_COUNT = 6;

struct PARTITION_CPU_INFO {
  UINT64 Mpidr;
  UINT32 LinearId;
  UINT32 Flags;
};
static_assert(sizeof(PARTITION_CPU_INFO) == 16 && offsetof(PARTITION_CPU_INFO, Flags) == 12);

inline constexpr UINT32 PARTITION_CPU_PRIMARY = 0x00000001;
