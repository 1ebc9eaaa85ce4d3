/*
 * Builds a start-up HOB list in test memory and brings the core's state up from it. The
 * StartupHobList constructor writes the handoff and end HOBs by hand, then points the core's
 * global gHobList at them while the core's own primitives add the GUID HOBs. BringUpCore creates
 * the state record from the ranges HOB and publishes a copy of the list, so the list must be
 * complete before it is passed in. The system table must already be set up by then.
 */
#include "tests/support/CoreBringUp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "MmConfiguration.h"
#include "core/services/CoreRequestEntry.h"
#include "core/services/CoreServices.h"
#include "core/services/CoreState.h"
#include "core/services/HobPrimitives.h"

namespace {

// The processor HOB takes most of this when there are many CPUs: 100 of them need 16 + 48 × 100 =
// 4816 bytes.
constexpr size_t HobMemorySize = 2 * EFI_PAGE_SIZE;

void *NewGuidHob(const EFI_GUID &Name, uint32_t DataSize) {
  void *Data = Halvard::CreateGuidHob(&Name, DataSize);
  if (Data == nullptr) {
    throw std::runtime_error("the test HOB list does not fit its memory");
  }
  // A layout may declare more bytes than its contents fill; the rest then reads as zero.
  std::memset(Data, 0, DataSize);
  return Data;
}

// Copies as much of Value as the HOB's data holds.
template <typename T>
void Put(void *Data, uint32_t DataSize, const T &Value) {
  // The smaller size wins, so a HOB declared with 4 bytes gets the first 4 of a longer value and
  // nothing behind it is overwritten.
  std::memcpy(Data, &Value, std::min<size_t>(sizeof(T), DataSize));
}

} // namespace

StartupHobList::StartupHobList(const StartupHobLayout &Layout) : Memory(HobMemorySize) {
  auto *Handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(Memory.Bytes());
  const uint64_t Base = Memory.Address();
  Handoff->Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  Handoff->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  Handoff->EfiEndOfHobList = Base + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  // EfiEndOfHobList is the address of the end HOB itself, so free memory begins one generic header
  // later.
  Handoff->EfiFreeMemoryBottom = Handoff->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER);
  Handoff->EfiFreeMemoryTop = Base + HobMemorySize;
  auto *End = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Memory.Bytes() + sizeof(*Handoff));
  *End = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};

  // The HOB primitives find their list through this global, so it names the new list until the
  // last HOB is made.
  void *Saved = Halvard::gHobList;
  Halvard::gHobList = Memory.Bytes();

  if (Layout.WithProcessorInfo) {
    // Two 64-bit counts come first, then 48 bytes for each CPU: two CPUs need 112.
    const uint32_t Needed = 16 + 48 * Layout.CpuCount;
    const uint32_t Size = Layout.ProcessorInfoDataSize.value_or(Needed);
    auto *Data = static_cast<uint8_t *>(NewGuidHob(PROCESSOR_INFO_HOB_GUID, Size));
    uint64_t Counts[2] = {Layout.ProcessorCount.value_or(Layout.CpuCount),
                          Layout.EnabledProcessorCount.value_or(Layout.CpuCount)};
    Put(Data, Size, Counts);
    // Only whole entries are written. With two CPUs and a declared size of 100, entry 0 ends at 64
    // and is kept, while entry 1 would end at 112 and is left out.
    for (uint32_t Cpu = 0; Cpu < Layout.CpuCount && 16 + 48 * (Cpu + 1) <= Size; Cpu++) {
      EFI_PROCESSOR_INFORMATION Info = {};
      Info.ProcessorId = Cpu;
      Info.StatusFlag = PROCESSOR_ENABLED_BIT | PROCESSOR_HEALTH_STATUS_BIT |
                        (Cpu == 0 ? PROCESSOR_AS_BSP_BIT : 0);
      Info.Location = {0, Cpu, Cpu};
      std::memcpy(Data + 16 + 48 * Cpu, &Info, sizeof(Info));
    }
  }
  if (Layout.WithNsBuffer) {
    const uint32_t Size = Layout.NsBufferDataSize.value_or(sizeof(EFI_MMRAM_DESCRIPTOR));
    EFI_MMRAM_DESCRIPTOR Descriptor = {Layout.NsBufferBase, Layout.NsBufferBase,
                                       Layout.NsBufferSize, EFI_CACHEABLE | EFI_ALLOCATED};
    Put(NewGuidHob(NS_BUFFER_HOB_GUID, Size), Size, Descriptor);
  }
  if (Layout.WithCpuEntrySlot) {
    const uint32_t Size = Layout.CpuEntrySlotDataSize.value_or(sizeof(uint32_t));
    Put(NewGuidHob(CPU_ENTRY_SLOT_HOB_GUID, Size), Size, Layout.CpuEntrySlotAddress);
  }

  // One range: the test HOB memory itself, which is all the core state needs.
  RangesSize = sizeof(EFI_MMRAM_HOB_DESCRIPTOR_BLOCK);
  auto *Block =
      static_cast<EFI_MMRAM_HOB_DESCRIPTOR_BLOCK *>(NewGuidHob(MMRAM_RANGES_HOB_GUID, RangesSize));
  Block->NumberOfMmReservedRegions = 1;
  Block->Descriptor[0] = {Base, Base, HobMemorySize, EFI_CACHEABLE | EFI_ALLOCATED};
  // Points into Memory, so it is valid only as long as this list lives.
  Ranges = Block;

  Halvard::gHobList = Saved;
}

// The end HOB's address is read from the handoff HOB, because it moves as HOBs are added. The end
// HOB's own header lies behind that address and is added.
uint32_t StartupHobList::Size() const {
  auto *Handoff = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(Memory.Bytes());
  return static_cast<uint32_t>(Handoff->EfiEndOfHobList - Memory.Address()) +
         sizeof(EFI_HOB_GENERIC_HEADER);
}

// A failed ASSERT leaves only this function; the calling test goes on unless it checks for a fatal
// failure.
void BringUpCore(const StartupHobList *Hobs) {
  EFI_MM_SYSTEM_TABLE *Mmst = Halvard::gMmst;
  ASSERT_NE(Mmst, nullptr) << "bring the core up inside an MmCoreEnvironment";

  Halvard::InitializeCoreState();
  Halvard::MaxBufferAddress = 0xFFFFFFFFu;
  // Stands in when Hobs is null, with a count of zero ranges.
  EFI_MMRAM_HOB_DESCRIPTOR_BLOCK NoRanges = {};
  ASSERT_EQ(Halvard::CreateCoreState(Hobs != nullptr ? Hobs->MmramRanges() : &NoRanges,
                                     Hobs != nullptr ? Hobs->MmramRangesSize() : sizeof(NoRanges)),
            EFI_SUCCESS);
  Halvard::gMmCoreState->SystemTable = AddressOf(Mmst);
  Halvard::gMmCoreState->EntryPoint = reinterpret_cast<UINTN>(&Halvard::CoreRequestEntry);

  if (Hobs != nullptr) {
    VOID *Copy = nullptr;
    // The published table is a copy, so it does not depend on how long Hobs lives.
    ASSERT_EQ(Mmst->MmAllocatePool(EfiRuntimeServicesData, Hobs->Size(), &Copy), EFI_SUCCESS);
    std::memcpy(Copy, Hobs->List(), Hobs->Size());
    ASSERT_EQ(Mmst->MmInstallConfigurationTable(Mmst, &EFI_HOB_LIST_GUID, Copy, Hobs->Size()),
              EFI_SUCCESS);
  }

  VOID *Registration = nullptr;
  ASSERT_EQ(Mmst->MmRegisterProtocolNotify(&EFI_MM_CONFIGURATION_PROTOCOL_GUID,
                                           Halvard::OnMmConfiguration, &Registration),
            EFI_SUCCESS);
}
