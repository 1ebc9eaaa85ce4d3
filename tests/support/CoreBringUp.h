// What core start-up does before it dispatches the drivers, done by a test
// with the real core functions: a start-up HOB list built with the core's HOB
// primitives, the core state record with its request entry, the HOB list
// published as a configuration table, and the notification through which the
// CPU driver learns the core's entry. Use inside an MmCoreEnvironment.
#pragma once

#include <cstdint>
#include <optional>

#include "Hob.h"
#include "tests/support/TestMemory.h"

// The start-up HOBs the CPU driver reads, and ways to leave them out or make
// them lie about their size.
struct StartupHobLayout {
  uint64_t NsBufferBase = 0;
  uint64_t NsBufferSize = 0;
  uint32_t CpuEntrySlotAddress = 0;
  uint32_t CpuCount = 1;
  bool WithProcessorInfo = true;
  bool WithNsBuffer = true;
  bool WithCpuEntrySlot = true;
  // Written into the processor HOB instead of CpuCount.
  std::optional<uint64_t> ProcessorCount;
  std::optional<uint64_t> EnabledProcessorCount;
  // Data bytes of the HOBs instead of what their contents need.
  std::optional<uint32_t> ProcessorInfoDataSize;
  std::optional<uint32_t> NsBufferDataSize;
  std::optional<uint32_t> CpuEntrySlotDataSize;
};

// A start-up HOB list in test memory of its own: handoff HOB, processor
// information, normal-world buffer, CPU entry slot and MMRAM ranges HOBs, in
// the order start-up creates them.
class StartupHobList {
public:
  explicit StartupHobList(const StartupHobLayout &Layout);
  void *List() const { return Memory.Bytes(); }
  // The MMRAM ranges HOB's data, for the core state record.
  const EFI_MMRAM_HOB_DESCRIPTOR_BLOCK *MmramRanges() const { return Ranges; }
  uint32_t MmramRangesSize() const { return RangesSize; }
  // Bytes from the handoff HOB up to and including the end-of-list HOB.
  uint32_t Size() const;

private:
  TestMemory Memory;
  const EFI_MMRAM_HOB_DESCRIPTOR_BLOCK *Ranges = nullptr;
  uint32_t RangesSize = 0;
};

// Creates the core state record (entry point CoreRequestEntry, the system
// table), sets MaxBufferAddress and registers OnMmConfiguration for the MM
// configuration protocol. With Hobs, a pool copy of its list is published as
// the EFI_HOB_LIST_GUID configuration table, as start-up publishes it.
void BringUpCore(const StartupHobList *Hobs);
