// The CPU driver's checks of a normal-world request: the event, the CPU
// index, the buffer's address and its MessageLength, then the copy in and
// out. A probe handler behind it reads and writes every byte it is given,
// so that a size the checks let through wrongly shows as an access outside
// the copy. A request is served only from inside the normal-world buffer,
// and never from the buffer itself.
//
// Input: event (1 byte: MM_COMMUNICATE_ID, the direct request, or the next
// 4 bytes raw), CPU index (1), address (1 byte of form, then 4: an offset
// into the buffer or an address anywhere), GUID (1 byte: the probe's or
// not), MessageLength (4), then the payload bytes written after the header.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "Ffa.h"
#include "MmCommunicate.h"
#include "core/entry/RequestLoop.h"
#include "cpu/CpuDriver.h"
#include "fuzz/support/FuzzInput.h"
#include "fuzz/support/HarnessCheck.h"
#include "tests/support/CoreBringUp.h"
#include "tests/support/CpuDriverState.h"
#include "tests/support/MmCoreEnvironment.h"
#include "tests/support/TestMemory.h"

namespace {

constexpr EFI_GUID ProbeGuid = {
    0x5c1f0a4e, 0x2b7d, 0x4e11, {0x9a, 0x3c, 0x61, 0x0d, 0x2f, 0x88, 0x47, 0xb5}};
constexpr size_t BufferSize = 0x4000;

struct Probe {
  uintptr_t BufferStart;
  bool Called;
} Seen;

void Finding(const char *What) {
  std::fprintf(stderr, "finding: %s\n", What);
  std::abort();
}

EFI_STATUS ProbeHandler(EFI_HANDLE, const VOID *, VOID *CommBuffer, UINTN *CommBufferSize) {
  Seen.Called = true;
  const auto At = reinterpret_cast<uintptr_t>(CommBuffer);
  if (At >= Seen.BufferStart && At < Seen.BufferStart + BufferSize) {
    Finding("the handler was given the normal world's buffer, not a copy");
  }
  auto *Bytes = static_cast<volatile uint8_t *>(CommBuffer);
  for (UINTN Index = 0; Index < *CommBufferSize; Index++) {
    Bytes[Index] = static_cast<uint8_t>(Bytes[Index] ^ 0x5A);
  }
  return EFI_SUCCESS;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FuzzInput Input(Data, Size);
  const auto EventForm = Input.Take<uint8_t>();
  const UINT32 EventId = EventForm % 3 == 0   ? MM_COMMUNICATE_ID
                         : EventForm % 3 == 1 ? FFA_MSG_SEND_DIRECT_REQ
                                              : Input.Take<uint32_t>();
  const auto CpuIndex = Input.Take<uint8_t>();
  const auto AddressForm = Input.Take<uint8_t>();
  const auto AddressWord = Input.Take<uint32_t>();
  const auto GuidForm = Input.Take<uint8_t>();
  const auto MessageLength = Input.Take<uint32_t>();

  {
    MmCoreEnvironment Core;
    TestMemory Buffer(BufferSize, 0xA5, TestMemory::Guard::After);
    ResetCpuDriverState();
    Halvard::CpuEntrySlot = 0;
    StartupHobLayout Layout;
    Layout.NsBufferBase = Buffer.Address();
    Layout.NsBufferSize = BufferSize;
    Layout.CpuEntrySlotAddress = AddressOf(&Halvard::CpuEntrySlot);
    StartupHobList Hobs(Layout);
    BringUpCore(&Hobs);
    if (Quillon::CpuDriverEntry(nullptr, Core.Mmst()) != EFI_SUCCESS) {
      Finding("the CPU driver did not start");
    }
    EFI_HANDLE Handle = nullptr;
    (void)Core.Mmst()->MmiHandlerRegister(ProbeHandler, &ProbeGuid, &Handle);
    Seen = {Buffer.Address(), false};

    // Mostly offsets into the buffer (past its end too); sometimes anywhere.
    const bool Anywhere = AddressForm % 4 == 3;
    const uint32_t Address =
        Anywhere ? AddressWord : Buffer.Address() + AddressWord % (BufferSize + 64);
    const bool Inside = Address >= Buffer.Address() && Address - Buffer.Address() < BufferSize;
    if (Inside) {
      uint8_t *At = Buffer.Bytes() + (Address - Buffer.Address());
      const size_t Room = BufferSize - (Address - Buffer.Address());
      EFI_GUID Guid = ProbeGuid;
      Guid.Data1 ^= GuidForm % 2;
      const std::span<const uint8_t> Payload = Input.Rest();
      uint8_t Header[MM_COMMUNICATE_HEADER_SIZE];
      std::memcpy(Header, &Guid, sizeof(Guid));
      std::memcpy(Header + sizeof(Guid), &MessageLength, sizeof(MessageLength));
      std::memcpy(At, Header, std::min(Room, sizeof(Header)));
      if (Room > sizeof(Header)) {
        std::copy_n(Payload.begin(), std::min(Room - sizeof(Header), Payload.size()),
                    At + sizeof(Header));
      }
    }
    const EFI_STATUS Status = Quillon::CpuRequestEntry(EventId, CpuIndex, Address);
    if (!Inside && (Status == EFI_SUCCESS || Seen.Called)) {
      Finding("a request outside the normal-world buffer was served");
    }
    ResetCpuDriverState();
    Halvard::CpuEntrySlot = 0;
  }
  AbortOnRecordedFailures();
  return 0;
}
