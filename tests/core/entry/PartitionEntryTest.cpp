// Partition start-up on boot information laid out as the partition manager
// lays it out: the version check, the boot-information checks, the core's
// own image, its permissions and relocation, the start-up HOB list, core
// start-up and the report code of the first direct response.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "Ffa.h"
#include "Hob.h"
#include "PeImage.h"
#include "VolumeReader.h"
#include "base/AsanPoison.h"
#include "base/HobList.h"
#include "core/dispatch/SectionExtraction.h"
#include "core/entry/PartitionEntry.h"
#include "core/entry/RequestLoop.h"
#include "core/services/CoreServices.h"
#include "core/services/CoreState.h"
#include "tests/support/PartitionMemory.h"
#include "tests/support/PartitionThread.h"
#include "tests/support/StartupVolume.h"
#include "tests/support/TestImageBinding.h"

namespace {

constexpr UINT32 StartupHobListBytes(UINT32 CpuCount) {
  return 520 + 48 * CpuCount;
}

class PartitionEntryTest : public ::testing::Test {
protected:
  void SetUp() override {
    Binding.Bind("Probe", [](EFI_HANDLE, EFI_MM_SYSTEM_TABLE *) { return EFI_SUCCESS; });
  }
  void TearDown() override { Partition.reset(); }

  // Enters the partition with BootInfo, answers its version call with
  // Version and its permission requests through Spm, and returns the report
  // code of the first direct response. The partition then waits in it.
  INT32 Start(UINT32 BootInfo, UINT32 Version = FFA_VERSION_1_0) {
    Partition.emplace([BootInfo] { Halvard::PartitionEntry(BootInfo); });
    const SupervisorCallWords Call = Partition->NextCall();
    EXPECT_EQ(Call[0], FFA_VERSION);
    EXPECT_EQ(Call[1], FFA_VERSION_1_0);
    Partition->AnswerAutomatically(
        [this](const SupervisorCallWords &Words) { return Spm.Answer(Words); });
    Partition->Reply({Version, 0, 0, 0});
    const SupervisorCallWords First = Partition->NextCall();
    EXPECT_EQ(First[0], FFA_MSG_SEND_DIRECT_RESP);
    EXPECT_EQ(First[3], EVENT_COMPLETE_ID);
    return static_cast<INT32>(First[4]);
  }

  // Nothing was written into the heap: every byte still holds the fill.
  static bool HeapUntouched(const PartitionMemory &Memory) {
    for (UINT32 Index = 0; Index < Memory.Layout.HeapSize; Index++) {
      if (Memory.Heap()[Index] != Memory.Layout.Fill) {
        return false;
      }
    }
    return true;
  }

  TestImageBinding Binding;
  PermissionService Spm;
  std::optional<PartitionThread> Partition;
};

template <typename T>
T ReadAt(const uint8_t *Bytes) {
  T Value;
  std::memcpy(&Value, Bytes, sizeof(T));
  return Value;
}

TEST_F(PartitionEntryTest, TheSevenStartupHobsCarryTheBootInformation) {
  PartitionMemory Memory(BuildStartupVolume({}));
  // High halves the core must drop where it uses the low 32 bits only.
  constexpr uint64_t High = 0x0000000700000000ull;
  Memory.Info.MemoryBase |= High;
  Memory.Info.MemoryLimit |= High;
  Memory.Info.HeapBase |= High;
  Memory.Info.HeapSize |= High;
  Memory.Info.FvBase |= High;
  Memory.Cpus = {{0x0000000100000A03ull, 0, 0}, {0x102, 1, PARTITION_CPU_PRIMARY}};
  ASSERT_EQ(Start(Memory.Publish()), 0);
  const PARTITION_BOOT_INFO &Info = Memory.Info;
  const uint64_t HeapBase = static_cast<UINT32>(Info.HeapBase);
  const uint64_t HeapTop = HeapBase + static_cast<UINT32>(Info.HeapSize);
  const uint8_t *Hob = Memory.Heap();

  // 1. The handoff HOB; core start-up has added one HOB since.
  const auto Handoff = ReadAt<EFI_HOB_HANDOFF_INFO_TABLE>(Hob);
  EXPECT_EQ(Handoff.Header.HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(Handoff.Header.HobLength, 0x38);
  EXPECT_EQ(Handoff.Header.Reserved, 0u);
  EXPECT_EQ(Handoff.Version, 9u);
  EXPECT_EQ(Handoff.BootMode, 0u);
  EXPECT_EQ(Handoff.EfiMemoryTop, static_cast<UINT32>(Info.MemoryLimit));
  EXPECT_EQ(Handoff.EfiMemoryBottom, static_cast<UINT32>(Info.MemoryBase));
  EXPECT_EQ(Handoff.EfiFreeMemoryTop, HeapTop);
  const uint64_t ListEnd = HeapBase + StartupHobListBytes(2) - 8 + 40;
  EXPECT_EQ(Handoff.EfiEndOfHobList, ListEnd);
  EXPECT_EQ(Handoff.EfiFreeMemoryBottom, ListEnd + 8);
  Hob += 0x38;

  // 2. The firmware volume.
  const auto Fv = ReadAt<EFI_HOB_FIRMWARE_VOLUME>(Hob);
  EXPECT_EQ(Fv.Header.HobType, EFI_HOB_TYPE_FV);
  EXPECT_EQ(Fv.Header.HobLength, 0x18);
  EXPECT_EQ(Fv.BaseAddress, Info.FvBase);
  EXPECT_EQ(Fv.Length, Info.FvSize);
  Hob += 0x18;

  // 3. The partition's memory.
  EFI_HOB_RESOURCE_DESCRIPTOR Resource = ReadAt<EFI_HOB_RESOURCE_DESCRIPTOR>(Hob);
  EXPECT_EQ(Resource.Header.HobType, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR);
  EXPECT_EQ(Resource.Header.HobLength, 0x30);
  EXPECT_EQ(Resource.ResourceType, EFI_RESOURCE_SYSTEM_MEMORY);
  EXPECT_EQ(Resource.ResourceAttribute, 0x3C07u);
  EXPECT_EQ(Resource.PhysicalStart, static_cast<UINT32>(Info.MemoryBase));
  EXPECT_EQ(Resource.ResourceLength, Info.MemoryLimit - Info.MemoryBase);
  const std::vector<uint8_t> Unwritten(16, Memory.Layout.Fill);
  EXPECT_EQ(std::memcmp(Hob + 8, Unwritten.data(), 16), 0) << "the Owner GUID is not written";
  Hob += 0x30;

  auto ExpectGuidHob = [&](const EFI_GUID &Name, UINT16 Length) {
    const auto Header = ReadAt<EFI_HOB_GUID_TYPE>(Hob);
    EXPECT_EQ(Header.Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
    EXPECT_EQ(Header.Header.HobLength, Length);
    EXPECT_EQ(Header.Header.Reserved, 0u);
    EXPECT_EQ(std::memcmp(&Header.Name, &Name, sizeof(Name)), 0);
    const uint8_t *Data = Hob + 24;
    Hob += Length;
    return Data;
  };

  // 4. The processors, in boot-information order.
  const uint8_t *Processors = ExpectGuidHob(PROCESSOR_INFO_HOB_GUID, 24 + 16 + 2 * 48);
  EXPECT_EQ(ReadAt<UINT64>(Processors), 2u);
  EXPECT_EQ(ReadAt<UINT64>(Processors + 8), 2u);
  struct Expected {
    UINT64 Id;
    UINT32 Status;
    EFI_CPU_PHYSICAL_LOCATION Location;
  };
  const Expected Cpus[] = {{0x0000000100000A03ull, 6, {0x0A, 3, 3}}, {0x102, 7, {1, 2, 2}}};
  for (int Cpu = 0; Cpu < 2; Cpu++) {
    const uint8_t *Entry = Processors + 16 + 48 * Cpu;
    EXPECT_EQ(ReadAt<UINT64>(Entry), Cpus[Cpu].Id);
    EXPECT_EQ(ReadAt<UINT32>(Entry + 8), Cpus[Cpu].Status);
    EXPECT_EQ(ReadAt<UINT32>(Entry + 12), Cpus[Cpu].Location.Package);
    EXPECT_EQ(ReadAt<UINT32>(Entry + 16), Cpus[Cpu].Location.Core);
    EXPECT_EQ(ReadAt<UINT32>(Entry + 20), Cpus[Cpu].Location.Thread);
    EXPECT_EQ(std::memcmp(Entry + 24, Unwritten.data(), 16), 0) << "ExtendedInformation";
  }

  // 5. The normal-world buffer.
  const auto Ns = ReadAt<EFI_MMRAM_DESCRIPTOR>(ExpectGuidHob(NS_BUFFER_HOB_GUID, 56));
  EXPECT_EQ(Ns.PhysicalStart, Info.NsBufferBase);
  EXPECT_EQ(Ns.CpuStart, Info.NsBufferBase);
  EXPECT_EQ(Ns.PhysicalSize, Info.NsBufferSize);
  EXPECT_EQ(Ns.RegionState, 0x18u);

  // 6. The CPU entry slot, empty: no CPU driver ran.
  EXPECT_EQ(ReadAt<UINT32>(ExpectGuidHob(CPU_ENTRY_SLOT_HOB_GUID, 32)),
            AddressOf(&Halvard::CpuEntrySlot));
  EXPECT_EQ(Halvard::CpuEntrySlot, 0u);

  // 7. The MMRAM ranges; descriptor 4 ends where this HOB's end-of-list HOB
  // ended, and descriptor 5 is the rest of the heap.
  const uint8_t *RangesHob = Hob;
  const uint8_t *Ranges = ExpectGuidHob(MMRAM_RANGES_HOB_GUID, 24 + 40 + 6 * 32);
  const uint64_t Free = Memory.Memory().Address() + (RangesHob - Memory.Memory().Bytes()) + 256 + 8;
  EXPECT_EQ(Free, HeapBase + StartupHobListBytes(2));
  EXPECT_EQ(ReadAt<UINT32>(Ranges), 6u);
  EXPECT_EQ(std::memcmp(Ranges + 4, Unwritten.data(), 4), 0);
  const EFI_MMRAM_DESCRIPTOR Descriptors[6] = {
      {Info.FvBase, Info.FvBase, Info.FvSize, 0x18},
      {Info.SharedBufferBase, Info.SharedBufferBase, Info.PerCpuSharedBufferSize * 2, 0x18},
      {Info.NsBufferBase, Info.NsBufferBase, Info.NsBufferSize, 0x18},
      {Info.StackBase, Info.StackBase, Info.PerCpuStackSize * 2, 0x18},
      {HeapBase, HeapBase, Free - HeapBase, 0x18},
      {Free, Free, HeapTop - Free, 0x08}};
  for (int Index = 0; Index < 6; Index++) {
    const auto Descriptor = ReadAt<EFI_MMRAM_DESCRIPTOR>(Ranges + 8 + 32 * Index);
    EXPECT_EQ(Descriptor.PhysicalStart, Descriptors[Index].PhysicalStart) << Index;
    EXPECT_EQ(Descriptor.CpuStart, Descriptors[Index].CpuStart) << Index;
    EXPECT_EQ(Descriptor.PhysicalSize, Descriptors[Index].PhysicalSize) << Index;
    EXPECT_EQ(Descriptor.RegionState, Descriptors[Index].RegionState) << Index;
  }

  // Core start-up's section extraction table, then the end of the list.
  const auto *Table = reinterpret_cast<const Halvard::SECTION_EXTRACTION_TABLE *>(
      ExpectGuidHob(SECTION_EXTRACTION_HOB_GUID, 40));
  EXPECT_EQ(Table->HandlerCount, 0u);
  const auto End = ReadAt<EFI_HOB_GENERIC_HEADER>(Hob);
  EXPECT_EQ(End.HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(End.HobLength, 8);
  EXPECT_EQ(AddressOf(Hob), ListEnd);
}

// The record ends at 0x74, 4 bytes before the end of its structure: placed
// flush against the end of the manager's memory, nothing past it is read.
TEST_F(PartitionEntryTest, ARecordEndingAtTheEndOfMemoryIsReadNoFurther) {
  PartitionMemory Memory(BuildStartupVolume({}));
  const UINT32 BootInfo =
      Memory.Publish(std::nullopt, PartitionMemory::Placement::FlushAgainstTheEnd);
  ASSERT_EQ((BootInfo + PARTITION_BOOT_INFO_SIZE) % EFI_PAGE_SIZE, 0u);
  ASSERT_EQ(Start(BootInfo), 0);
  EXPECT_FALSE(HeapUntouched(Memory));
  EXPECT_EQ(Binding.Started(), (std::vector<std::string>{"Probe"}));
}

TEST_F(PartitionEntryTest, TheHobListIsPublishedAndTheDriversAreDispatched) {
  PartitionMemory Memory(BuildStartupVolume({}));
  ASSERT_EQ(Start(Memory.Publish()), 0);
  EXPECT_EQ(Binding.Checked(), (std::vector<std::string>{"Halvard"}));
  EXPECT_EQ(Binding.Started(), (std::vector<std::string>{"Probe"}));

  // The published copy holds the whole list, the section extraction HOB too.
  VOID *Published = LookupHobList(Halvard::gMmst);
  ASSERT_NE(Published, nullptr);
  EXPECT_NE(Published, static_cast<VOID *>(Memory.Heap()));
  const auto Handoff = ReadAt<EFI_HOB_HANDOFF_INFO_TABLE>(Memory.Heap());
  const size_t Size = Handoff.EfiEndOfHobList + 8 - Memory.Info.HeapBase;
  EXPECT_EQ(std::memcmp(Published, Memory.Heap(), Size), 0);
  EXPECT_NE(FindGuidHob(&SECTION_EXTRACTION_HOB_GUID, Published), nullptr);

  ASSERT_NE(Halvard::gMmCoreState, nullptr);
  EXPECT_EQ(Halvard::gMmCoreState->FirmwareVolumeBase, Memory.Info.FvBase);
  EXPECT_EQ(Halvard::gMmCoreState->RangeCount, 6u);
}

// The core's pages as the permission service sees them: data loses execute
// permission first, the headers too when the core moves, and after
// relocation code becomes read-only and constants read-only.
TEST_F(PartitionEntryTest, TheCoresPagesAreTightenedBeforeAndAfterRelocation) {
  PartitionMemory Memory(BuildStartupVolume({}));
  ASSERT_EQ(Start(Memory.Publish()), 0);
  const ImageTools::ImageLayout Layout = StartupCoreImage({}).Layout;
  UINT32 Image = 0;
  const VolumeTools::ParsedVolume Parsed = VolumeTools::ReadVolume(std::vector<uint8_t>(
      Memory.At(Memory.Info.FvBase), Memory.At(Memory.Info.FvBase) + Memory.Info.FvSize));
  for (const VolumeTools::ParsedFile &File : Parsed.Files) {
    if (File.Type == EFI_FV_FILETYPE_SECURITY_CORE) {
      Image = static_cast<UINT32>(Memory.Info.FvBase + File.Sections.back().Offset + 4);
    }
  }
  ASSERT_NE(Image, 0u);

  using Change = PermissionService::Change;
  constexpr UINT32 RW = 1, RO = 3, XN = 4;
  std::vector<Change> First, Headers, Second;
  for (const ImageTools::SectionLayout &Section : Layout.Sections) {
    const UINT32 Base = Image + Section.VirtualAddress;
    const UINT32 Pages = (Section.VirtualSize + 0xFFF) / 0x1000;
    const bool Code = (Section.Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0;
    const bool Writable = (Section.Characteristics & IMAGE_SCN_MEM_WRITE) != 0;
    if (!Code) {
      First.push_back({Base, Pages, RW | XN});
      if (Writable) {
        First.push_back({Base, Pages, RW | XN});
      }
    }
    if (Code) {
      Second.push_back({Base, Pages, RO});
      Second.push_back({Base, Pages, RO});
    } else if (!Writable) {
      Second.push_back({Base, Pages, RO | XN});
    }
  }
  std::vector<Change> Expected = First;
  Expected.push_back({Image, 1, RW | XN});
  Expected.push_back({Image, 1, RW | XN});
  Expected.insert(Expected.end(), Second.begin(), Second.end());

  // The drivers' own permission pass follows; the core's requests come first.
  ASSERT_GE(Spm.Changes.size(), Expected.size());
  EXPECT_EQ(std::vector<Change>(Spm.Changes.begin(), Spm.Changes.begin() + Expected.size()),
            Expected);
  EXPECT_EQ(Spm.WordOf(Image), RW | XN);
  EXPECT_EQ(Spm.WordOf(Image + Layout.Sections.at(0).VirtualAddress), RO);
}

struct ReportCase {
  const char *Name;
  std::function<void(PartitionMemory &)> Change;
  INT32 Report;
  bool HobListBuilt;
  UINT32 Version = FFA_VERSION_1_0;
  StartupVolumeSpec Volume = {};
};

class StartupReportTest : public PartitionEntryTest,
                          public ::testing::WithParamInterface<ReportCase> {};

TEST_P(StartupReportTest, TheFirstDirectResponseReportsTheOutcome) {
  const ReportCase &Case = GetParam();
  PartitionMemory Memory(BuildStartupVolume(Case.Volume));
  UINT32 BootInfo = Memory.Publish();
  Case.Change(Memory);
  if (Memory.Info.Version != 0xEE) {
    BootInfo =
        Memory.Publish(Memory.Info.CpuInfo == 0xFFFFFFFF ? std::optional<UINT32>(0) : std::nullopt);
  } else {
    BootInfo = 0;
  }
  EXPECT_EQ(Start(BootInfo, Case.Version), Case.Report);
  EXPECT_EQ(!HeapUntouched(Memory), Case.HobListBuilt);
}

const auto Unchanged = [](PartitionMemory &) {};

INSTANTIATE_TEST_SUITE_P(
    Reports, StartupReportTest,
    ::testing::Values(
        ReportCase{"Version1_0", Unchanged, 0, true},
        ReportCase{"Version1_1Accepted", Unchanged, 0, true, 0x00010001},
        ReportCase{"VersionNotSupported", Unchanged, -1, false, 0xFFFFFFFF},
        ReportCase{"Version2", Unchanged, -1, false, 0x00020000},
        ReportCase{"NoBootInformation", [](PartitionMemory &M) { M.Info.Version = 0xEE; }, -1,
                   false},
        ReportCase{"BootInformationVersion2", [](PartitionMemory &M) { M.Info.Version = 2; }, -1,
                   false},
        ReportCase{"NoCpuInformation", [](PartitionMemory &M) { M.Info.CpuInfo = 0xFFFFFFFF; }, -1,
                   false},
        ReportCase{"FiveRegions", [](PartitionMemory &M) { M.Info.MemoryRegionCount = 5; }, -1,
                   false},
        ReportCase{"SevenRegions", [](PartitionMemory &M) { M.Info.MemoryRegionCount = 7; }, -1,
                   false},
        ReportCase{"HeapNotEightByteAligned", [](PartitionMemory &M) { M.Info.HeapBase += 4; }, -1,
                   false},
        ReportCase{"HeapEndingAtFourGiB",
                   [](PartitionMemory &M) { M.Info.HeapSize = 0x100000000ull - M.Info.HeapBase; },
                   -1, false},
        ReportCase{
            "NoCoreImage", Unchanged, -7, false, FFA_VERSION_1_0, {StartupVolumeSpec::Core::None}},
        ReportCase{"NoVolume", [](PartitionMemory &M) { M.Info.FvBase = 0; }, -7, false},
        ReportCase{"VolumeLongerThanItsMemory", [](PartitionMemory &M) { M.Info.FvSize -= 8; }, -7,
                   false},
        ReportCase{"PeCoreAlignedBelow4KiB",
                   Unchanged,
                   -1,
                   false,
                   FFA_VERSION_1_0,
                   {StartupVolumeSpec::Core::Pe32, 0x01C2, 0x200}},
        ReportCase{"CoreForAnotherMachine",
                   Unchanged,
                   -1,
                   false,
                   FFA_VERSION_1_0,
                   {StartupVolumeSpec::Core::Pe32, 0x014C}},
        // In place, a core larger in memory than its section would be relocated past it.
        ReportCase{"CoreLargerThanItsSection",
                   Unchanged,
                   -1,
                   false,
                   FFA_VERSION_1_0,
                   {StartupVolumeSpec::Core::Pe32, 0x01C2, 0, 0x3000}},
        // A failed relocation is reported through the same mapping (a load
        // error as 0), and start-up goes on.
        ReportCase{"CoreRelocationFails",
                   Unchanged,
                   0,
                   true,
                   FFA_VERSION_1_0,
                   {StartupVolumeSpec::Core::Pe32, 0x01C2, 0, 0, true}},
        ReportCase{
            "TeOnlyCore", Unchanged, 0, true, FFA_VERSION_1_0, {StartupVolumeSpec::Core::Te}}),
    [](const ::testing::TestParamInfo<ReportCase> &Info) { return Info.param.Name; });

TEST_F(PartitionEntryTest, ATeOnlyCoreIsRelocatedAndChecked) {
  PartitionMemory Memory(BuildStartupVolume({StartupVolumeSpec::Core::Te}));
  ASSERT_EQ(Start(Memory.Publish()), 0);
  EXPECT_EQ(Binding.Checked(), (std::vector<std::string>{"Halvard"}));
  EXPECT_TRUE(Binding.Refusals().empty());
  EXPECT_EQ(Binding.Started(), (std::vector<std::string>{"Probe"}));
}

// The heap is followed by poisoned memory: start-up never writes past it,
// whether it refuses a heap one byte too small or fills one that is exact.
class HeapSizeTest : public PartitionEntryTest, public ::testing::WithParamInterface<int> {};

TEST_P(HeapSizeTest, TheStartupHobListNeverReachesPastTheHeap) {
  PartitionMemoryLayout Shape;
  Shape.HeapSize = StartupHobListBytes(Shape.CpuCount) + GetParam();
  PartitionMemory Memory(BuildStartupVolume({}), Shape);
  PoisonMemory(Memory.Heap() + Shape.HeapSize, EFI_PAGE_SIZE - Shape.HeapSize);
  const INT32 Report = Start(Memory.Publish());
  UnpoisonMemory(Memory.Heap() + Shape.HeapSize, EFI_PAGE_SIZE - Shape.HeapSize);
  EXPECT_EQ(Report, GetParam() < 0 ? -1 : 0);
  EXPECT_EQ(HeapUntouched(Memory), GetParam() < 0);
  // An exact heap leaves the allocator nothing: no driver can be loaded.
  EXPECT_TRUE(Binding.Started().empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, HeapSizeTest, ::testing::Values(-1, 0));

// With 74 CPUs the start-up HOB list ends 24 bytes before a page boundary,
// where the allocator's pages begin: the section extraction HOB would not
// fit below them and is left out rather than written into them.
TEST_F(PartitionEntryTest, TheExtractionHobStaysOutOfTheAllocatorsPages) {
  PartitionMemoryLayout Shape;
  Shape.CpuCount = 74;
  PartitionMemory Memory(BuildStartupVolume({}), Shape);
  ASSERT_EQ(StartupHobListBytes(74) % EFI_PAGE_SIZE, EFI_PAGE_SIZE - 24);
  ASSERT_EQ(Start(Memory.Publish()), 0);
  VOID *Published = LookupHobList(Halvard::gMmst);
  ASSERT_NE(Published, nullptr);
  EXPECT_EQ(FindGuidHob(&SECTION_EXTRACTION_HOB_GUID, Published), nullptr);
  EXPECT_NE(FindGuidHob(&MMRAM_RANGES_HOB_GUID, Published), nullptr);
  EXPECT_EQ(Binding.Started(), (std::vector<std::string>{"Probe"}));
}

} // namespace
