// The request loop. The partition spends its whole life here after start-up,
// suspended inside the supervisor call between two requests.
#include "core/entry/RequestLoop.h"

#include "Ffa.h"
#include "base/BaseMemory.h"
#include "base/SupervisorCall.h"

namespace Halvard {

constinit UINT32 CpuEntrySlot = 0;

INT32 ReportCodeOf(EFI_STATUS Status) {
  switch (Status) {
  case EFI_SUCCESS:
    return 0;
  case EFI_INVALID_PARAMETER:
    return -2;
  case EFI_OUT_OF_RESOURCES:
    return -5;
  case EFI_ACCESS_DENIED:
    return -3;
  default:
    return -1;
  }
}

void RequestLoop(INT32 ReportCode) {
  SUPERVISOR_CALL_ARGS Args;
  // Cleared once: w5..w7 are never written again, and the call never writes
  // w4..w7 back, so every response carries zero there and w6 (the CPU index
  // passed on) stays 0.
  ZeroMem(&Args, sizeof(Args));
  for (;;) {
    Args.W0 = FFA_MSG_SEND_DIRECT_RESP;
    Args.W1 = 0;
    Args.W2 = 0;
    Args.W3 = EVENT_COMPLETE_ID;
    Args.W4 = static_cast<UINT32>(ReportCode);
    SupervisorCall(&Args);

    // Without a CPU driver there is nobody to serve the request; refuse it
    // rather than call through an empty slot.
    EFI_STATUS Status = EFI_UNSUPPORTED;
    if (CpuEntrySlot != 0) {
      auto Entry = reinterpret_cast<CPU_REQUEST_ENTRY>(static_cast<UINTN>(CpuEntrySlot));
      Status = Entry(Args.W0, Args.W6, Args.W3);
    }
    ReportCode = ReportCodeOf(Status);
  }
}

} // namespace Halvard
