/*
 * Tests how the CPU driver starts: it publishes its configuration protocol, registers a root
 * handler, takes over the core's entry point and reads its settings from the HOB list. The driver
 * keeps its state in globals of the Quillon namespace, so the tests inspect those directly and
 * reset them between the cases of a loop. Failing starts are checked for the exact status and for
 * what must be gone afterwards, since registrations left behind would point into an image the core
 * frees.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "base/HobList.h"
#include "core/services/CoreRequestEntry.h"
#include "core/services/CoreState.h"
#include "tests/cpu/CpuDriverFixture.h"

namespace {

constexpr EFI_GUID ProbeGuid = {
    0x5A17E0C1, 0x1D2E, 0x4F30, {0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7, 0x08}};

// Reset before each probe dispatch, so the count belongs to that dispatch alone.
int ProbeCalls = 0;
EFI_STATUS ProbeHandler(EFI_HANDLE, const VOID *, VOID *, UINTN *) {
  ProbeCalls++;
  return EFI_SUCCESS;
}

class CpuDriverEntryTest : public CpuDriverFixture {
protected:
  // TRUE when a root dispatch still reaches CpuRootMmiHandler: it routes a
  // request copy planted for CPU 0 to a handler of the copy's GUID.
  bool RootHandlerRegistered() {
    EFI_HANDLE Probe = nullptr;
    EXPECT_EQ(Core.Mmst()->MmiHandlerRegister(ProbeHandler, &ProbeGuid, &Probe), EFI_SUCCESS);
    // The GUID fills the first 16 bytes; the zeros behind it leave the message length at 0.
    alignas(8) UINT8 Request[24] = {};
    std::memcpy(Request, &ProbeGuid, sizeof(ProbeGuid));
    EFI_MM_COMMUNICATE_HEADER *Entries[1] = {
        reinterpret_cast<EFI_MM_COMMUNICATE_HEADER *>(Request)};
    // The probe replaces driver globals that the tests examine afterwards, so the old values are
    // put back once the dispatch is done.
    auto *SavedArray = Quillon::PerCpuRequestCopy;
    UINT32 SavedCount = Quillon::PerCpuRequestCopyCount;
    EFI_MM_SYSTEM_TABLE *SavedMmst = Quillon::gMmst;
    Quillon::PerCpuRequestCopy = Entries;
    Quillon::PerCpuRequestCopyCount = 1;
    Quillon::gMmst = Core.Mmst();
    // Selects Entries[0], the only element of the planted array.
    Core.Mmst()->CurrentlyExecutingCpu = 0;
    ProbeCalls = 0;
    (void)Core.Mmst()->MmiManage(nullptr, nullptr, nullptr, nullptr);
    // Must happen before returning, because Entries and Request are locals of this method.
    Quillon::PerCpuRequestCopy = SavedArray;
    Quillon::PerCpuRequestCopyCount = SavedCount;
    Quillon::gMmst = SavedMmst;
    // Without this the probe handler would stay registered and answer later dispatches too.
    EXPECT_EQ(Core.Mmst()->MmiHandlerUnRegister(Probe), EFI_SUCCESS);
    return ProbeCalls == 1;
  }
};

TEST_F(CpuDriverEntryTest, AnOlderTableIsRefusedBeforeAnyGlobalIsTouched) {
  BringUpCore(nullptr);
  EFI_MM_SYSTEM_TABLE Old = *Core.Mmst();
  // The minor part 0x31 is below the 0x3C that the core's own table carries.
  Old.Hdr.Revision = 0x00010031;

  // A made-up address that is compared but not followed; if it is still in both globals
  // afterwards, the driver returned before setting them.
  auto *Marker = reinterpret_cast<EFI_MM_SYSTEM_TABLE *>(0x1234);
  Quillon::gMmst = Marker;
  Quillon::gHobList = Marker;
  EXPECT_EQ(Quillon::CpuDriverEntry(nullptr, &Old), EFI_INCOMPATIBLE_VERSION);
  EXPECT_EQ(Quillon::gMmst, Marker);
  EXPECT_EQ(Quillon::gHobList, Marker);
  EXPECT_EQ(Quillon::CoreEntry, nullptr);
  EXPECT_FALSE(ConfigurationProtocolInstalled());
  EXPECT_EQ(Halvard::gMmCoreState->EntryRegistered, 0);
}

TEST_F(CpuDriverEntryTest, StartUpPublishesTheEntryAndCopiesItsHobs) {
  StartupHobLayout Hobs = Layout();
  Hobs.CpuCount = 2;
  ASSERT_EQ(StartDriver(Hobs), EFI_SUCCESS);

  EXPECT_EQ(Quillon::gMmst, Core.Mmst());
  // Slot is the word whose address the HOB passes on, and the driver stores the address of its
  // request entry there.
  EXPECT_EQ(Slot, reinterpret_cast<UINTN>(&Quillon::CpuRequestEntry));
  EXPECT_EQ(Quillon::NsBufferDescriptor.PhysicalStart, NsBuffer.Address());
  EXPECT_EQ(Quillon::NsBufferDescriptor.PhysicalSize, NsBuffer.Size());
  EXPECT_EQ(Quillon::NsBufferDescriptor.RegionState, EFI_CACHEABLE | EFI_ALLOCATED);

  // The processor information is a pool copy of the HOB's data, not the HOB.
  VOID *HobData = nullptr;
  ASSERT_EQ(GetGuidHobData(Quillon::gHobList, &PROCESSOR_INFO_HOB_GUID, &HobData), EFI_SUCCESS);
  ASSERT_NE(Quillon::ProcessorInfoCopy, nullptr);
  EXPECT_NE(static_cast<VOID *>(Quillon::ProcessorInfoCopy), HobData);
  // A 16-byte header and two records of 48 bytes, 112 bytes in all.
  EXPECT_EQ(std::memcmp(Quillon::ProcessorInfoCopy, HobData, 16 + 2 * 48), 0);
  EXPECT_EQ(Quillon::ProcessorInfoCopy->ProcessorInfo[1].Location.Core, 1u);

  // One element per enabled CPU, each null until a request is planted. The assertion protects the
  // two reads below.
  ASSERT_EQ(Quillon::PerCpuRequestCopyCount, 2u);
  EXPECT_EQ(Quillon::PerCpuRequestCopy[0], nullptr);
  EXPECT_EQ(Quillon::PerCpuRequestCopy[1], nullptr);

  // The core's notification ran inside the installation.
  EXPECT_TRUE(ConfigurationProtocolInstalled());
  EXPECT_EQ(Quillon::CoreEntry, &Halvard::CoreRequestEntry);
  EXPECT_EQ(Halvard::gMmCoreState->EntryRegistered, 1);
  EXPECT_TRUE(RootHandlerRegistered());
}

TEST_F(CpuDriverEntryTest, WithoutAHobListStartUpFailsAndUndoesItsRegistrations) {
  BringUpCore(nullptr);
  // The missing list is noticed only after the protocol was installed, since the core has already
  // handed over its entry by then. The failure path therefore has something to undo.
  EXPECT_EQ(Quillon::CpuDriverEntry(nullptr, Core.Mmst()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Quillon::gHobList, nullptr);
  EXPECT_FALSE(ConfigurationProtocolInstalled());
  EXPECT_FALSE(RootHandlerRegistered());
  // The core entry was handed over all the same; only the registrations
  // that point into the image had to go.
  EXPECT_EQ(Quillon::CoreEntry, &Halvard::CoreRequestEntry);
}

// A failing installation leaves nothing behind; a failing registration
// takes the installed protocol away again, before the core frees the image.
TEST_F(CpuDriverEntryTest, AFailedInstallationOrRegistrationIsReturnedAndUndone) {
  // Break changes one service pointer in a copy of the system table, so the core's own table keeps
  // working for the checks that follow.
  struct Case {
    const char *Name;
    std::function<void(EFI_MM_SYSTEM_TABLE &)> Break;
  };
  const Case Cases[] = {
      {"installation",
       [](EFI_MM_SYSTEM_TABLE &Table) {
         Table.MmInstallProtocolInterface = [](EFI_HANDLE *, EFI_GUID *, EFI_INTERFACE_TYPE,
                                               VOID *) { return EFI_WRITE_PROTECTED; };
       }},
      {"registration",
       [](EFI_MM_SYSTEM_TABLE &Table) {
         Table.MmiHandlerRegister = [](EFI_MM_HANDLER_ENTRY_POINT, const EFI_GUID *, EFI_HANDLE *) {
           return EFI_WRITE_PROTECTED;
         };
       }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    MmCoreEnvironment Fresh;
    ResetCpuDriverState();
    Slot = 0;
    HobList.emplace(Layout());
    BringUpCore(&*HobList);
    EFI_MM_SYSTEM_TABLE Failing = *Fresh.Mmst();
    C.Break(Failing);
    // The driver must pass on the injected status as it is, not one of its own.
    EXPECT_EQ(Quillon::CpuDriverEntry(nullptr, &Failing), EFI_WRITE_PROTECTED);
    EXPECT_FALSE(ConfigurationProtocolInstalled());
    // The driver was given Failing, which ends with this pass. The probe puts back whatever it
    // finds in gMmst, so the global is first pointed at the real table.
    Quillon::gMmst = Fresh.Mmst();
    EXPECT_FALSE(RootHandlerRegistered());
    // Still 0, so neither failure got as far as publishing the request entry.
    EXPECT_EQ(Slot, 0u);
    EXPECT_EQ(Quillon::PerCpuRequestCopy, nullptr);
  }
}

struct HobCase {
  const char *Name;
  std::function<void(StartupHobLayout &)> Change;
  EFI_STATUS Expected;
};

// Each case changes one thing in an otherwise good layout, so the status can be traced to that
// change.
TEST_F(CpuDriverEntryTest, EachMissingOrShortHobGivesItsStatusAndLeavesNothingBehind) {
  // Two counts are chosen for 32-bit overflow. 0x05555556 records of 48 bytes make 0x100000020,
  // which wraps to 0x20 and would seem to fit the HOB. 0x40000000 pointers of 4 bytes wrap to 0,
  // which would allocate an array far too small.
  const std::vector<HobCase> Cases = {
      {"no CPU entry slot HOB", [](StartupHobLayout &H) { H.WithCpuEntrySlot = false; },
       EFI_NOT_FOUND},
      {"no normal-world buffer HOB", [](StartupHobLayout &H) { H.WithNsBuffer = false; },
       EFI_NOT_FOUND},
      {"no processor HOB", [](StartupHobLayout &H) { H.WithProcessorInfo = false; }, EFI_NOT_FOUND},
      {"slot address 0", [](StartupHobLayout &H) { H.CpuEntrySlotAddress = 0; },
       EFI_INVALID_PARAMETER},
      {"slot HOB without data", [](StartupHobLayout &H) { H.CpuEntrySlotDataSize = 0; },
       EFI_INVALID_PARAMETER},
      {"buffer HOB of 24 bytes", [](StartupHobLayout &H) { H.NsBufferDataSize = 24; },
       EFI_INVALID_PARAMETER},
      {"processor HOB of 8 bytes", [](StartupHobLayout &H) { H.ProcessorInfoDataSize = 8; },
       EFI_INVALID_PARAMETER},
      {"more processors than the HOB holds", [](StartupHobLayout &H) { H.ProcessorCount = 2; },
       EFI_INVALID_PARAMETER},
      {"a count whose size would wrap", [](StartupHobLayout &H) { H.ProcessorCount = 0x05555556; },
       EFI_INVALID_PARAMETER},
      {"an array of enabled CPUs beyond the address space",
       [](StartupHobLayout &H) { H.EnabledProcessorCount = 0x40000000; }, EFI_OUT_OF_RESOURCES},
  };
  for (const HobCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A new core for each case, so nothing installed by the previous one can hide or fake a
    // result.
    MmCoreEnvironment Fresh;
    ResetCpuDriverState();
    Slot = 0;
    StartupHobLayout Hobs = Layout();
    Case.Change(Hobs);
    EXPECT_EQ(StartDriver(Hobs), Case.Expected);
    EXPECT_EQ(Slot, 0u);
    EXPECT_FALSE(ConfigurationProtocolInstalled());
    EXPECT_FALSE(RootHandlerRegistered());
    // Both pointers must be null again, whichever HOB failed and however far the driver had come.
    EXPECT_EQ(Quillon::PerCpuRequestCopy, nullptr);
    EXPECT_EQ(Quillon::ProcessorInfoCopy, nullptr);
  }
}

// The HOB counts are 64 bits wide. 0x100000002 is taken as 2 processors and 0x100000001 as 1
// enabled CPU.
TEST_F(CpuDriverEntryTest, OnlyTheLow32BitsOfTheCountsAreUsed) {
  StartupHobLayout Hobs = Layout();
  Hobs.CpuCount = 2;
  Hobs.ProcessorCount = 0x100000002ull;
  Hobs.EnabledProcessorCount = 0x100000001ull;
  ASSERT_EQ(StartDriver(Hobs), EFI_SUCCESS);
  EXPECT_EQ(Quillon::PerCpuRequestCopyCount, 1u);
  // The copied header keeps the full value; only the driver's arithmetic drops the upper half.
  EXPECT_EQ(Quillon::ProcessorInfoCopy->ProcessorCount, 0x100000002ull);
  // The second record is present, so the size of the copy was worked out from a count of 2.
  EXPECT_EQ(Quillon::ProcessorInfoCopy->ProcessorInfo[1].Location.Thread, 1u);
}

// Calls the protocol's function directly, without starting the driver. A later registration
// replaces the earlier one and also succeeds.
TEST_F(CpuDriverEntryTest, RegisterMmEntryKeepsTheLatestEntry) {
  const EFI_MM_CONFIGURATION_PROTOCOL &Configuration = Quillon::MmConfiguration;
  EXPECT_EQ(Configuration.MmramReservedRegions, nullptr);
  // Both entry points are made-up addresses that are stored and compared, not called.
  auto First = reinterpret_cast<EFI_MM_ENTRY_POINT>(0x1000);
  auto Second = reinterpret_cast<EFI_MM_ENTRY_POINT>(0x2000);
  EXPECT_EQ(Configuration.RegisterMmEntry(&Configuration, First), EFI_SUCCESS);
  EXPECT_EQ(Quillon::CoreEntry, First);
  EXPECT_EQ(Configuration.RegisterMmEntry(&Configuration, Second), EFI_SUCCESS);
  EXPECT_EQ(Quillon::CoreEntry, Second);
}

} // namespace
