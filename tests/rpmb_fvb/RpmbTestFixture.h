// What the RPMB driver's tests share: the driver started on a fresh core with
// the in-process secure OS (tests/support/SecureOs.h) behind the conduit, as
// a fixture, or as an object of its own for a test that starts it many times.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "FirmwareVolumeBlock.h"
#include "FtwProtocol.h"
#include "RpmbStore.h"
#include "rpmb_fvb/RpmbFvb.h"
#include "tests/support/MmCoreEnvironment.h"
#include "tests/support/SecureOs.h"
#include "tests/support/TestConduit.h"

// A fresh core, the secure OS behind the conduit, and the driver's entry.
struct RpmbDriverRun {
  MmCoreEnvironment Core;
  SecureOs Os;
  RecordingConduit Conduit{[this](const SupervisorCallWords &W) { return Os.Answer(W); }};

  // Runs the entry and finds the interface as a client does.
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Start() {
    EXPECT_EQ(Pellin::RpmbFvbEntryPoint(nullptr, Core.Mmst()), EFI_SUCCESS);
    EFI_GUID Guid = MM_FVB_PROTOCOL_GUID;
    VOID *Interface = nullptr;
    EXPECT_EQ(Core.Mmst()->MmLocateProtocol(&Guid, nullptr, &Interface), EFI_SUCCESS);
    return static_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *>(Interface);
  }

  // The mirror as the variable service finds it: 36 bytes past the interface.
  static uint8_t *MirrorOf(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb) {
    uint64_t Address = 0;
    std::memcpy(&Address, reinterpret_cast<const uint8_t *>(Fvb) + 36, sizeof(Address));
    return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(Address));
  }

  static Bytes MirrorBytes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb) {
    const uint8_t *Mirror = MirrorOf(Fvb);
    return Bytes(Mirror, Mirror + RPMB_STORE_SIZE);
  }

  // The journal's service comes up, its restart done.
  void JournalUp() {
    static const MM_FTW_PROTOCOL Interface = {};
    EFI_HANDLE Handle = nullptr;
    EFI_GUID Guid = MM_FTW_PROTOCOL_GUID;
    ASSERT_EQ(Core.Mmst()->MmInstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE,
                                                      const_cast<MM_FTW_PROTOCOL *>(&Interface)),
              EFI_SUCCESS);
  }

  size_t Requests(UINT32 Service) const {
    size_t Count = 0;
    for (const SupervisorCallWords &W : Conduit.Calls()) {
      Count += W[3] == Service;
    }
    return Count;
  }
};

class RpmbFvbTest : public ::testing::Test, protected RpmbDriverRun {};
