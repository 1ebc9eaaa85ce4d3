/*
 * Boots the partition in this process and carries requests to it. The constructor resets the
 * images' globals, builds the HOBs, brings up the core and runs the driver entries in turn. Send
 * then puts a message in the normal-world buffer and enters through the CPU driver, while Answer
 * replies to the supervisor calls made on the way. The globals and ServicePool belong to the whole
 * program, so sessions must not overlap.
 */
#include "fuzz/support/PartitionSession.h"

#include <algorithm>
#include <cstring>

#include "Ffa.h"
#include "MmCommunicate.h"
#include "PhysicalPresence.h"
#include "core/entry/RequestLoop.h"
#include "core/services/CoreMmiHandlers.h"
#include "cpu/CpuDriver.h"
#include "ftw/FtwEntryPoint.h"
#include "fuzz/support/LastingPool.h"
#include "rpmb_fvb/RpmbFvb.h"
#include "tests/support/CpuDriverState.h"
#include "tests/variable/OstrelGlobals.h"
#include "variable/service/VariableEntryPoint.h"

namespace {

// Start-up goes on whatever a driver's entry says, as the dispatcher does:
// a driver that refuses to start is a state the requests must cope with.
void Start(EFI_STATUS (*Entry)(EFI_HANDLE, EFI_MM_SYSTEM_TABLE *), EFI_MM_SYSTEM_TABLE *Table) {
  (void)Entry(nullptr, Table);
}

// Not a member of the session, since a block OpenSSL kept from one session may be freed through it
// in a later one.
LastingPool ServicePool;

} // namespace

PartitionSession::PartitionSession(const Bytes &Store, bool UserPresent)
    : Buffer(NormalWorldSize, 0xA5, TestMemory::Guard::After), UserPresent(UserPresent) {
  Os.Store = Store;
  ResetOstrelGlobals();
  ResetCpuDriverState();
  Halvard::CpuEntrySlot = 0;

  StartupHobLayout Layout;
  Layout.NsBufferBase = Buffer.Address();
  Layout.NsBufferSize = NormalWorldSize;
  Layout.CpuEntrySlotAddress = AddressOf(&Halvard::CpuEntrySlot);
  Hobs.emplace(Layout);
  BringUpCore(&*Hobs);

  Start(Quillon::CpuDriverEntry, Mmst());
  Start(Pellin::RpmbFvbEntryPoint, Mmst());
  Start(Ferrow::FtwEntryPoint, Mmst());
  // Only this driver gets the table with the host-heap pool; the others use the core's own.
  Start(Ostrel::VariableEntryPoint, ServicePool.Table(Mmst()));
  Halvard::InitializeCoreMmiHandlers();
  Halvard::RegisterCoreMmiHandlers();
}

PartitionSession::~PartitionSession() {
  ResetOstrelGlobals();
  ResetCpuDriverState();
  Halvard::CpuEntrySlot = 0;
  ServicePool.Release();
}

const EFI_MM_VARIABLE_PROTOCOL *PartitionSession::VariableService() const {
  EFI_GUID Guid = MM_VARIABLE_PROTOCOL_GUID;
  VOID *Interface = nullptr;
  if (Mmst()->MmLocateProtocol(&Guid, nullptr, &Interface) != EFI_SUCCESS) {
    return nullptr;
  }
  return static_cast<const EFI_MM_VARIABLE_PROTOCOL *>(Interface);
}

SupervisorCallReply PartitionSession::Answer(const SupervisorCallWords &W) {
  // The low half of w1 is the receiver, which the swap turns into the reply's sender.
  if (W[0] == FFA_MSG_SEND_DIRECT_REQ && (W[1] & 0xFFFF) == PHYSICAL_PRESENCE_ENDPOINT_ID &&
      W[3] == PHYSICAL_PRESENCE_QUERY_ID) {
    return DirectResponseReply(UserPresent ? PHYSICAL_PRESENCE_PRESENT : PHYSICAL_PRESENCE_ABSENT,
                               SwappedEndpoints(W[1]));
  }
  return Os.Answer(W);
}

uint32_t PartitionSession::FvbBase() const {
  return static_cast<uint32_t>(Pellin::gRpmbFvbInstance.MemBaseAddress);
}

EFI_STATUS PartitionSession::Send(const EFI_GUID &Guid, std::span<const uint8_t> Payload,
                                  uint32_t Offset, std::optional<uint32_t> MessageLength) {
  // An offset past the end is held there, which leaves Room 0: nothing is written, yet the request
  // is still sent.
  Offset = std::min<uint32_t>(Offset, NormalWorldSize);
  uint8_t *At = NormalWorld() + Offset;
  const size_t Room = NormalWorldSize - Offset;
  // A given MessageLength goes into the header even when it disagrees with the payload; the copy
  // below never depends on it.
  const uint32_t Length = MessageLength.value_or(static_cast<uint32_t>(Payload.size()));
  if (Room >= MM_COMMUNICATE_HEADER_SIZE) {
    std::memcpy(At, &Guid, sizeof(Guid));
    std::memcpy(At + offsetof(EFI_MM_COMMUNICATE_HEADER, MessageLength), &Length, sizeof(Length));
    const size_t Fits = std::min(Payload.size(), Room - MM_COMMUNICATE_HEADER_SIZE);
    std::copy_n(Payload.begin(), Fits, At + MM_COMMUNICATE_HEADER_SIZE);
  }
  // As the request loop passes a request on: the event, CPU 0, w3.
  return Quillon::CpuRequestEntry(FFA_MSG_SEND_DIRECT_REQ, 0, NormalWorldAddress() + Offset);
}

// The first call boots a session of its own, so it must not come while another is open. The lambda
// returns a copy, which outlives that session.
const Bytes &FirstBootStore() {
  static const Bytes Store = [] {
    PartitionSession Session(Bytes(RPMB_STORE_SIZE, 0xFF));
    return Session.Store();
  }();
  return Store;
}
