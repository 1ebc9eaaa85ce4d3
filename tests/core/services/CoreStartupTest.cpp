// Core start-up on a HOB list made for it: with or without a firmware volume
// to scan, the core's own MMI handlers are registered afterwards.
#include <gtest/gtest.h>

#include <optional>

#include "Hob.h"
#include "MmConfiguration.h"
#include "base/HobList.h"
#include "core/services/CoreServices.h"
#include "core/services/CoreStartup.h"
#include "core/services/HobPrimitives.h"
#include "tests/support/StartupVolume.h"
#include "tests/support/TestConduit.h"
#include "tests/support/TestImageBinding.h"
#include "tests/support/TestMemory.h"

namespace {

enum class FvHob { Absent, BaseZero, Volume };

class CoreStartupTest : public ::testing::TestWithParam<FvHob> {
protected:
  // A handoff HOB at the heap's start, the FV HOB as the case asks, and one
  // free MMRAM range: the rest of the heap from its second page on.
  void *BuildHobList(FvHob Fv) {
    auto *Handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(Heap.Bytes());
    *Handoff = {};
    Handoff->Header = {EFI_HOB_TYPE_HANDOFF, sizeof(*Handoff), 0};
    Handoff->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
    Handoff->EfiEndOfHobList = Heap.Address() + sizeof(*Handoff);
    Handoff->EfiFreeMemoryBottom = Handoff->EfiEndOfHobList + 8;
    Handoff->EfiFreeMemoryTop = Heap.Address() + EFI_PAGE_SIZE;
    *reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Handoff + 1) = {EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
    Halvard::gHobList = Handoff;
    if (Fv != FvHob::Absent) {
      auto *Hob = static_cast<EFI_HOB_FIRMWARE_VOLUME *>(
          Halvard::CreateHob(EFI_HOB_TYPE_FV, sizeof(EFI_HOB_FIRMWARE_VOLUME)));
      Hob->BaseAddress = Fv == FvHob::Volume ? Volume.Address() : 0;
      Hob->Length = Volume.Size();
    }
    auto *Ranges = static_cast<EFI_MMRAM_HOB_DESCRIPTOR_BLOCK *>(
        Halvard::CreateGuidHob(&MMRAM_RANGES_HOB_GUID, sizeof(EFI_MMRAM_HOB_DESCRIPTOR_BLOCK)));
    Ranges->NumberOfMmReservedRegions = 1;
    const uint64_t Free = Heap.Address() + EFI_PAGE_SIZE;
    Ranges->Descriptor[0] = {Free, Free, Heap.Size() - EFI_PAGE_SIZE, EFI_CACHEABLE};
    return Handoff;
  }

  const std::vector<uint8_t> Bytes = BuildStartupVolume({StartupVolumeSpec::Core::None});
  TestMemory Volume{Bytes.size()};
  TestMemory Heap{512 * EFI_PAGE_SIZE};
  RecordingConduit Conduit;
  TestImageBinding Binding;
};

TEST_P(CoreStartupTest, ScansOnlyAVolumeItIsGivenAndRegistersTheCoreHandlersAfterwards) {
  std::copy(Bytes.begin(), Bytes.end(), Volume.Bytes());
  // The drivers run before the core's handlers are registered.
  std::optional<EFI_STATUS> SeenByDriver;
  Binding.Bind("Probe", [&SeenByDriver](EFI_HANDLE, EFI_MM_SYSTEM_TABLE *Mmst) {
    SeenByDriver = Mmst->MmiManage(&EFI_END_OF_DXE_EVENT_GROUP_GUID, nullptr, nullptr, nullptr);
    return EFI_SUCCESS;
  });
  Halvard::CoreStartup(BuildHobList(GetParam()));

  EFI_MM_SYSTEM_TABLE *Mmst = Halvard::gMmst;
  ASSERT_EQ(Mmst, &Halvard::gMmCoreMmst);
  EXPECT_EQ(Binding.Started(), GetParam() == FvHob::Volume ? std::vector<std::string>{"Probe"}
                                                           : std::vector<std::string>{});
  if (GetParam() == FvHob::Volume) {
    EXPECT_EQ(SeenByDriver, std::optional<EFI_STATUS>(EFI_NOT_FOUND));
  }
  EXPECT_EQ(Mmst->MmiManage(&EFI_END_OF_DXE_EVENT_GROUP_GUID, nullptr, nullptr, nullptr),
            EFI_SUCCESS);
  VOID *Interface = nullptr;
  EFI_GUID EndOfDxe = EFI_MM_END_OF_DXE_PROTOCOL_GUID;
  EXPECT_EQ(Mmst->MmLocateProtocol(&EndOfDxe, nullptr, &Interface), EFI_SUCCESS);
  // The published list was copied after the extraction HOB was added.
  VOID *Published = LookupHobList(Mmst);
  ASSERT_NE(Published, nullptr);
  EXPECT_NE(FindGuidHob(&SECTION_EXTRACTION_HOB_GUID, Published), nullptr);
  Halvard::gHobList = nullptr;
}

INSTANTIATE_TEST_SUITE_P(FvHobs, CoreStartupTest,
                         ::testing::Values(FvHob::Absent, FvHob::BaseZero, FvHob::Volume));

} // namespace
