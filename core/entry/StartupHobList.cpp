/*
 * Lays the start-up HOB list at the bottom of the heap. BuildStartupHobList writes the handoff HOB
 * and an end marker by hand and sets gHobList; then each Add helper appends one HOB filled from
 * the boot information. The MMRAM ranges come last because they record how much heap the list has
 * used. StartupHobListSize sums the same sequence, so the two must change together: the helpers
 * use what they create without a null test and depend on that size having been checked.
 */
#include "core/entry/StartupHobList.h"

#include "Hob.h"
#include "base/BaseMemory.h"
#include "core/entry/RequestLoop.h"
#include "core/services/HobPrimitives.h"

namespace Halvard {

namespace {

// Rounds up to a multiple of 8: 28 becomes 32, and 32 stays 32.
constexpr UINT64 Rounded(UINT64 Length) {
  return (Length + 7) & ~UINT64{7};
}

// HobLength is a 16-bit field, so the array must fit what the two headers leave of it. The
// assertion stops the build if a structure change moves the limit.
constexpr UINT32 MAX_STARTUP_CPUS =
    (MAX_HOB_LENGTH - sizeof(EFI_HOB_GUID_TYPE) - PROCESSOR_INFO_HOB_HEADER_SIZE) /
    sizeof(EFI_PROCESSOR_INFORMATION);
static_assert(MAX_STARTUP_CPUS == 1364);

void AddFirmwareVolumeHob(const PARTITION_BOOT_INFO &Info) {
  auto *Fv = static_cast<EFI_HOB_FIRMWARE_VOLUME *>(
      CreateHob(EFI_HOB_TYPE_FV, sizeof(EFI_HOB_FIRMWARE_VOLUME)));
  Fv->BaseAddress = Info.FvBase;
  Fv->Length = Info.FvSize;
}

void AddMemoryHob(const PARTITION_BOOT_INFO &Info) {
  auto *Resource = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR *>(
      CreateHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)));
  Resource->ResourceType = EFI_RESOURCE_SYSTEM_MEMORY;
  Resource->ResourceAttribute =
      EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
      EFI_RESOURCE_ATTRIBUTE_TESTED | EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE |
      EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE | EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE |
      EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE;
  Resource->PhysicalStart = static_cast<UINT32>(Info.MemoryBase);
  Resource->ResourceLength = Info.MemoryLimit - Info.MemoryBase;
}

void AddProcessorHob(const PARTITION_BOOT_INFO &Info) {
  const UINT32 CpuCount = Info.CpuCount;
  auto *Processors = static_cast<PROCESSOR_INFO_HOB_DATA *>(
      CreateGuidHob(&PROCESSOR_INFO_HOB_GUID,
                    PROCESSOR_INFO_HOB_HEADER_SIZE + sizeof(EFI_PROCESSOR_INFORMATION) * CpuCount));
  Processors->ProcessorCount = CpuCount;
  Processors->EnabledProcessorCount = CpuCount;
  const auto *Cpus = PointerAt<const UINT8>(Info.CpuInfo);
  for (UINT32 Index = 0; Index < CpuCount; Index++) {
    // The manager's array need not be aligned for its 64-bit field.
    PARTITION_CPU_INFO Cpu;
    CopyMem(&Cpu, Cpus + Index * sizeof(PARTITION_CPU_INFO), sizeof(Cpu));
    EFI_PROCESSOR_INFORMATION &Processor = Processors->ProcessorInfo[Index];
    const UINT64 Mpidr = Cpu.Mpidr;
    Processor.ProcessorId = Mpidr;
    // Each processor handed over is reported as enabled and healthy; the BSP bit depends on the
    // manager's primary flag.
    Processor.StatusFlag = PROCESSOR_ENABLED_BIT | PROCESSOR_HEALTH_STATUS_BIT;
    if ((Cpu.Flags & PARTITION_CPU_PRIMARY) != 0) {
      Processor.StatusFlag |= PROCESSOR_AS_BSP_BIT;
    }
    // Affinity level 1 gives the package and level 0 the core: an Mpidr of 0x102 becomes package
    // 1, core 2. The higher affinity bytes survive only in ProcessorId.
    Processor.Location.Package = static_cast<UINT32>((Mpidr >> 8) & 0xFF);
    Processor.Location.Core = static_cast<UINT32>(Mpidr & 0xFF);
    Processor.Location.Thread = static_cast<UINT32>(Mpidr & 0xFF);
  }
}

void AddNsBufferHob(const PARTITION_BOOT_INFO &Info) {
  auto *NsBuffer = static_cast<EFI_MMRAM_DESCRIPTOR *>(
      CreateGuidHob(&NS_BUFFER_HOB_GUID, sizeof(EFI_MMRAM_DESCRIPTOR)));
  NsBuffer->PhysicalStart = Info.NsBufferBase;
  NsBuffer->CpuStart = Info.NsBufferBase;
  NsBuffer->PhysicalSize = Info.NsBufferSize;
  NsBuffer->RegionState = EFI_CACHEABLE | EFI_ALLOCATED;
}

// The HOB carries the address of CpuEntrySlot, not its content, so an entry stored there later is
// picked up by RequestLoop on its next pass. Until then the zero written here keeps requests
// refused.
void AddCpuEntrySlotHob() {
  auto *Slot = static_cast<UINT32 *>(CreateGuidHob(&CPU_ENTRY_SLOT_HOB_GUID, sizeof(UINT32)));
  CpuEntrySlot = 0;
  const UINT32 SlotAddress = AddressOf(&CpuEntrySlot);
  CopyMem(Slot, &SlotAddress, sizeof(SlotAddress));
}

// Needs Info.MemoryRegionCount to equal PARTITION_MEMORY_REGION_COUNT: the first sizes the HOB,
// the second bounds the loop that fills it.
void AddMmramRangesHob(const PARTITION_BOOT_INFO &Info) {
  const auto *Handoff = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(gHobList);
  const UINT32 HeapBase = static_cast<UINT32>(Info.HeapBase);
  const UINT32 CpuCount = Info.CpuCount;
  const UINT32 RegionCount = Info.MemoryRegionCount;
  auto *Ranges = static_cast<EFI_MMRAM_HOB_DESCRIPTOR_BLOCK *>(
      CreateGuidHob(&MMRAM_RANGES_HOB_GUID, sizeof(EFI_MMRAM_HOB_DESCRIPTOR_BLOCK) +
                                                sizeof(EFI_MMRAM_DESCRIPTOR) * RegionCount));
  Ranges->NumberOfMmReservedRegions = RegionCount;
  // Taken once this HOB is in: descriptor 4 covers the list up to here.
  const UINT64 FreeBottom = Handoff->EfiFreeMemoryBottom;
  const UINT64 FreeTop = Handoff->EfiFreeMemoryTop;
  struct REGION {
    UINT64 Start;
    UINT64 Size;
    UINT64 State;
  };
  // The heap is split into a used and a free part. With HeapBase 0x1000, FreeBottom 0x1800 and
  // FreeTop 0x5000 they are 0x800 and 0x3800 bytes; only the free part lacks EFI_ALLOCATED.
  const REGION Regions[PARTITION_MEMORY_REGION_COUNT] = {
      {Info.FvBase, Info.FvSize, EFI_CACHEABLE | EFI_ALLOCATED},
      {Info.SharedBufferBase, Info.PerCpuSharedBufferSize * CpuCount,
       EFI_CACHEABLE | EFI_ALLOCATED},
      {Info.NsBufferBase, Info.NsBufferSize, EFI_CACHEABLE | EFI_ALLOCATED},
      {Info.StackBase, Info.PerCpuStackSize * CpuCount, EFI_CACHEABLE | EFI_ALLOCATED},
      {HeapBase, FreeBottom - HeapBase, EFI_CACHEABLE | EFI_ALLOCATED},
      {FreeBottom, FreeTop - FreeBottom, EFI_CACHEABLE},
  };
  for (UINTN Index = 0; Index < PARTITION_MEMORY_REGION_COUNT; Index++) {
    EFI_MMRAM_DESCRIPTOR &Descriptor = Ranges->Descriptor[Index];
    Descriptor.PhysicalStart = Regions[Index].Start;
    Descriptor.CpuStart = Regions[Index].Start;
    Descriptor.PhysicalSize = Regions[Index].Size;
    Descriptor.RegionState = Regions[Index].State;
  }
}

} // namespace

UINT32 MaxStartupCpus() {
  return MAX_STARTUP_CPUS;
}

// GUID HOBs are rounded because their data may end off an 8-byte boundary: the slot HOB is 24 + 4
// = 28 bytes and takes 32. The processor term is multiplied in 64 bits, so a huge CpuCount cannot
// wrap to a small size.
UINT64 StartupHobListSize(UINT32 CpuCount) {
  return sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_FIRMWARE_VOLUME) +
         sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) +
         Rounded(sizeof(EFI_HOB_GUID_TYPE) + PROCESSOR_INFO_HOB_HEADER_SIZE +
                 UINT64{sizeof(EFI_PROCESSOR_INFORMATION)} * CpuCount) +
         Rounded(sizeof(EFI_HOB_GUID_TYPE) + sizeof(EFI_MMRAM_DESCRIPTOR)) +
         Rounded(sizeof(EFI_HOB_GUID_TYPE) + sizeof(UINT32)) +
         Rounded(sizeof(EFI_HOB_GUID_TYPE) + sizeof(EFI_MMRAM_HOB_DESCRIPTOR_BLOCK) +
                 sizeof(EFI_MMRAM_DESCRIPTOR) * PARTITION_MEMORY_REGION_COUNT) +
         sizeof(EFI_HOB_GENERIC_HEADER);
}

void BuildStartupHobList(const PARTITION_BOOT_INFO &Info) {
  const UINT32 HeapBase = static_cast<UINT32>(Info.HeapBase);
  auto *Handoff = PointerAt<EFI_HOB_HANDOFF_INFO_TABLE>(HeapBase);
  Handoff->Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  Handoff->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  Handoff->BootMode = 0;
  Handoff->EfiMemoryTop = static_cast<UINT32>(Info.MemoryLimit);
  Handoff->EfiMemoryBottom = static_cast<UINT32>(Info.MemoryBase);
  Handoff->EfiFreeMemoryTop = static_cast<UINT32>(HeapBase + static_cast<UINT32>(Info.HeapSize));
  // The 8 bytes are the end marker, which EfiEndOfHobList points at. With HeapBase 0x1000 and a
  // 56-byte handoff HOB, the marker lies at 0x1038 and free memory starts at 0x1040.
  Handoff->EfiFreeMemoryBottom = HeapBase + sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + 8;
  Handoff->EfiEndOfHobList = HeapBase + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  *PointerAt<EFI_HOB_GENERIC_HEADER>(HeapBase + sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) = {
      EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  // Has to precede the helpers: CreateHob is given no list, and AddMmramRangesHob reads the
  // handoff HOB through this pointer.
  gHobList = Handoff;

  AddFirmwareVolumeHob(Info);
  AddMemoryHob(Info);
  AddProcessorHob(Info);
  AddNsBufferHob(Info);
  AddCpuEntrySlotHob();
  AddMmramRangesHob(Info);
}

} // namespace Halvard
