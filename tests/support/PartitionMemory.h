// The partition's memory as the partition manager lays it out, in test
// memory: the firmware volume, the per-CPU stacks, the heap (where start-up
// builds its HOB list), the per-CPU buffers shared with the manager and the
// normal-world buffer, one after the other in one region, plus the boot
// information record and its CPU entries in memory of the manager's own.
// Also the manager's memory-permission service, which keeps one permission
// word per page and records every change. Header only: the in-process boot
// suite uses it too.
#pragma once

#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "Ffa.h"
#include "MmSystemTable.h"
#include "PartitionBootInfo.h"
#include "tests/support/TestConduit.h"
#include "tests/support/TestMemory.h"

struct PartitionMemoryLayout {
  uint32_t CpuCount = 2;
  uint32_t PerCpuStackSize = 0x4000;
  uint32_t HeapSize = 0x200000;
  uint32_t PerCpuSharedBufferSize = 0x1000;
  uint32_t NsBufferSize = 0x10000;
  uint8_t Fill = 0xA5; // what every byte the volume does not cover holds at first
};

class PartitionMemory {
public:
  explicit PartitionMemory(const std::vector<uint8_t> &Volume, PartitionMemoryLayout Shape = {})
      : Layout(Shape), FvRoom(RoundUp(Volume.size())),
        Region(FvRoom + Shape.PerCpuStackSize * Shape.CpuCount + RoundUp(Shape.HeapSize) +
                   Shape.PerCpuSharedBufferSize * Shape.CpuCount + Shape.NsBufferSize,
               Shape.Fill),
        Record(EFI_PAGE_SIZE, 0, TestMemory::Guard::After) {
    std::memcpy(Region.Bytes(), Volume.data(), Volume.size());
    const uint64_t Base = Region.Address();
    Info.Version = PARTITION_BOOT_INFO_VERSION;
    Info.MemoryBase = Base;
    Info.MemoryLimit = Base + Region.Size();
    Info.FvBase = Base;
    Info.FvSize = Volume.size();
    Info.StackBase = Base + FvRoom;
    Info.PerCpuStackSize = Shape.PerCpuStackSize;
    Info.HeapBase = Info.StackBase + uint64_t{Shape.PerCpuStackSize} * Shape.CpuCount;
    Info.HeapSize = Shape.HeapSize;
    Info.SharedBufferBase = Info.HeapBase + RoundUp(Shape.HeapSize);
    Info.PerCpuSharedBufferSize = Shape.PerCpuSharedBufferSize;
    Info.NsBufferBase =
        Info.SharedBufferBase + uint64_t{Shape.PerCpuSharedBufferSize} * Shape.CpuCount;
    Info.NsBufferSize = Shape.NsBufferSize;
    Info.MemoryRegionCount = PARTITION_MEMORY_REGION_COUNT;
    Info.CpuCount = Shape.CpuCount;
    for (uint32_t Cpu = 0; Cpu < Shape.CpuCount; Cpu++) {
      Cpus.push_back({Cpu, Cpu, Cpu == 0 ? PARTITION_CPU_PRIMARY : 0u});
    }
  }

  // Where Publish puts the record: at the start of the manager's page, or
  // flush against its end, where an inaccessible page follows the record's
  // last field.
  enum class Placement { AtStart, FlushAgainstTheEnd };

  // Writes Info (its PARTITION_BOOT_INFO_SIZE bytes) and Cpus, as a test left
  // them, to the manager's memory and returns the record's address. CpuInfo
  // is pointed at the entries unless a test set it.
  UINT32 Publish(std::optional<UINT32> CpuInfo = std::nullopt,
                 Placement Where = Placement::AtStart) {
    uint8_t *Entries = Record.Bytes() + 0x100;
    std::memcpy(Entries, Cpus.data(), Cpus.size() * sizeof(PARTITION_CPU_INFO));
    Info.CpuInfo = CpuInfo.value_or(Record.Address() + 0x100);
    const size_t At = Where == Placement::AtStart ? 0 : Record.Size() - PARTITION_BOOT_INFO_SIZE;
    std::memcpy(Record.Bytes() + At, &Info, PARTITION_BOOT_INFO_SIZE);
    return Record.Address() + static_cast<UINT32>(At);
  }

  uint8_t *At(uint64_t Address) const { return Region.Bytes() + (Address - Region.Address()); }
  uint8_t *Heap() const { return At(Info.HeapBase); }
  uint8_t *NsBuffer() const { return At(Info.NsBufferBase); }
  const TestMemory &Memory() const { return Region; }

  static size_t RoundUp(size_t Size) {
    return (Size + EFI_PAGE_SIZE - 1) & ~size_t{EFI_PAGE_SIZE - 1};
  }

  PartitionMemoryLayout Layout;
  size_t FvRoom;
  PARTITION_BOOT_INFO Info = {};
  std::vector<PARTITION_CPU_INFO> Cpus;

private:
  TestMemory Region;
  TestMemory Record;
};

// The manager's memory-permission service (endpoint 3): the word of every
// page starts as Initial; a change sets it for the pages asked.
class PermissionService {
public:
  struct Change {
    UINT32 Address;
    UINT32 Pages;
    UINT32 Word;
    bool operator==(const Change &) const = default;
  };

  explicit PermissionService(UINT32 InitialWord = MEMORY_PERMISSION_READ_WRITE)
      : Initial(InitialWord) {}

  // A reply for a permission request, nothing for any other call.
  std::optional<SupervisorCallReply> Answer(const SupervisorCallWords &Call) {
    if (Call[0] != FFA_MSG_SEND_DIRECT_REQ || Call[1] != PERMISSION_SERVICE_ENDPOINT_ID) {
      return std::nullopt;
    }
    const UINT32 Endpoints = SwappedEndpoints(Call[1]);
    if (Call[3] == MEMORY_ATTRIBUTES_GET_ID) {
      return DirectResponseReply(static_cast<INT32>(WordOf(Call[4])), Endpoints);
    }
    if (Call[3] == MEMORY_ATTRIBUTES_SET_ID) {
      Changes.push_back({Call[4], Call[5], Call[6]});
      for (UINT32 Page = 0; Page < Call[5]; Page++) {
        Words[(Call[4] & ~UINT32{0xFFF}) + Page * EFI_PAGE_SIZE] = Call[6];
      }
      return DirectResponseReply(0, Endpoints);
    }
    return std::nullopt;
  }

  UINT32 WordOf(UINT32 Address) const {
    auto Found = Words.find(Address & ~UINT32{0xFFF});
    return Found != Words.end() ? Found->second : Initial;
  }

  std::vector<Change> Changes;

private:
  UINT32 Initial;
  std::map<UINT32, UINT32> Words;
};
