// A real core brought up as start-up leaves it before dispatch, a
// normal-world buffer and a CPU entry slot in test memory, and the CPU
// driver's globals back at their start.
#pragma once

#include <gtest/gtest.h>

#include "core/services/CoreServices.h"
#include "tests/support/CoreBringUp.h"
#include "tests/support/CpuDriverState.h"
#include "tests/support/MmCoreEnvironment.h"

class CpuDriverFixture : public ::testing::Test {
protected:
  CpuDriverFixture() { ResetCpuDriverState(); }
  ~CpuDriverFixture() override { ResetCpuDriverState(); }

  StartupHobLayout Layout() const {
    StartupHobLayout Result;
    Result.NsBufferBase = NsBuffer.Address();
    Result.NsBufferSize = NsBuffer.Size();
    Result.CpuEntrySlotAddress = AddressOf(&Slot);
    return Result;
  }

  EFI_STATUS StartDriver(const StartupHobLayout &Hobs) {
    HobList.emplace(Hobs);
    BringUpCore(&*HobList);
    return Quillon::CpuDriverEntry(nullptr, Core.Mmst());
  }

  bool ConfigurationProtocolInstalled() {
    VOID *Interface = nullptr;
    EFI_GUID Guid = EFI_MM_CONFIGURATION_PROTOCOL_GUID;
    return Core.Mmst()->MmLocateProtocol(&Guid, nullptr, &Interface) == EFI_SUCCESS &&
           Interface == &Quillon::MmConfiguration;
  }

  MmCoreEnvironment Core;
  // Nothing follows the normal-world buffer: a read or write past it faults.
  TestMemory NsBuffer{EFI_PAGE_SIZE, 0, TestMemory::Guard::After};
  UINT32 Slot = 0;
  std::optional<StartupHobList> HobList;
};
