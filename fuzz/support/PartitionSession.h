// The partition after start-up, in this process, for the targets that send
// it requests. On a fresh core: the core state and its start-up HOBs (with a
// normal-world buffer), the CPU driver, the RPMB FVB, the fault-tolerant
// write and the variable service, each started by its real entry over an
// in-memory secure OS that keeps the store given, then the core's own
// handlers for the boot events. A request goes in as the request loop hands
// it on: into the normal-world buffer, then through the CPU driver's entry.
//
// The platform's physical-presence endpoint answers as UserPresent says; every
// other call goes to the secure OS.
//
// One session at a time; its end puts every image's globals back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "EfiGuid.h"
#include "EfiStatus.h"
#include "MmSystemTable.h"
#include "MmVariableProtocol.h"
#include "tests/support/CoreBringUp.h"
#include "tests/support/MmCoreEnvironment.h" // before SecureOs.h: its Bytes is a global name
#include "tests/support/SecureOs.h"
#include "tests/support/TestConduit.h"
#include "tests/support/TestMemory.h"

class PartitionSession {
public:
  static constexpr size_t NormalWorldSize = 0x20000;

  // Boots on Store (RPMB_STORE_SIZE bytes). The variable service allocates
  // from a LastingPool, emptied when the session ends.
  explicit PartitionSession(const Bytes &Store, bool UserPresent = false);
  ~PartitionSession();
  PartitionSession(const PartitionSession &) = delete;
  PartitionSession &operator=(const PartitionSession &) = delete;

  // Writes a communicate header for Guid (MessageLength as given, else the
  // payload's size) and Payload at Offset of the normal-world buffer, as
  // much as fits, and sends the request that names it. What the CPU driver's
  // entry returns.
  EFI_STATUS Send(const EFI_GUID &Guid, std::span<const uint8_t> Payload, uint32_t Offset = 0,
                  std::optional<uint32_t> MessageLength = std::nullopt);

  uint8_t *NormalWorld() const { return Buffer.Bytes(); }
  uint32_t NormalWorldAddress() const { return Buffer.Address(); }
  // The RPMB FVB's base address (its NV mirror), 0 when it did not start.
  uint32_t FvbBase() const;
  EFI_MM_SYSTEM_TABLE *Mmst() const { return Core.Mmst(); }
  // The variable service's protocol, NULL when the service did not start.
  const EFI_MM_VARIABLE_PROTOCOL *VariableService() const;
  const Bytes &Store() const { return Os.Store; }

private:
  MmCoreEnvironment Core;
  TestMemory Buffer;
  SecureOs Os;
  SupervisorCallReply Answer(const SupervisorCallWords &W);

  bool UserPresent;
  RecordingConduit Conduit{[this](const SupervisorCallWords &W) { return Answer(W); }};
  std::optional<StartupHobList> Hobs;
};

// The store a first boot leaves on a blank device, made once.
const Bytes &FirstBootStore();
