#include "rpmb_fvb/RpmbDirectRequest.h"

#include "Ffa.h"
#include "RpmbStore.h"
#include "base/BaseMemory.h"
#include "base/SupervisorCall.h"

namespace Pellin {

namespace {

// The partition is endpoint 0; the receiver id sits in bits 15..0.
constexpr UINT32 RPMB_REQUEST_ENDPOINTS = (0u << 16) | RPMB_SERVICE_ENDPOINT_ID;

EFI_STATUS StatusFromReply(INT32 Status) {
  switch (Status) {
  case RPMB_STATUS_SUCCESS:
    return EFI_SUCCESS;
  case RPMB_STATUS_UNSUPPORTED:
    return EFI_UNSUPPORTED;
  case RPMB_STATUS_INVALID_PARAMETER:
    return EFI_INVALID_PARAMETER;
  case RPMB_STATUS_OUT_OF_RESOURCES:
    return EFI_OUT_OF_RESOURCES;
  default:
    return EFI_ACCESS_DENIED;
  }
}

} // namespace

EFI_STATUS RpmbDirectRequest(UINT32 ServiceId, const VOID *Buffer, UINT32 Length, UINT32 Offset) {
  SUPERVISOR_CALL_ARGS Args;
  ZeroMem(&Args, sizeof(Args));
  Args.W0 = FFA_MSG_SEND_DIRECT_REQ;
  Args.W1 = RPMB_REQUEST_ENDPOINTS;
  Args.W2 = 0;
  Args.W3 = ServiceId;
  Args.W4 = AddressOf(Buffer);
  Args.W5 = Length;
  Args.W6 = Offset;
  Args.W7 = 0;
  SupervisorCall(&Args);

  // An FF-A error return carries 0 in w3, which would read as success. Only a
  // direct response carries the service's status; anything else means the
  // request was not served, and nothing about the store may be assumed.
  if (Args.W0 != FFA_MSG_SEND_DIRECT_RESP) {
    return EFI_DEVICE_ERROR;
  }
  return StatusFromReply(static_cast<INT32>(Args.W3));
}

} // namespace Pellin
