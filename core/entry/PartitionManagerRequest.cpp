// One request to the partition manager and the decoding of its reply, shared
// by the version check and the page-permission requests.
#include "core/entry/PartitionManagerRequest.h"

namespace Halvard {

namespace {

// A direct response carries the service's own signed result in w3.
EFI_STATUS DirectResponseStatus(INT32 Value) {
  if (Value >= 0) {
    return EFI_SUCCESS;
  }
  switch (Value) {
  case -1:
    return EFI_UNSUPPORTED;
  case -3:
    return EFI_ACCESS_DENIED;
  case -5:
    return EFI_OUT_OF_RESOURCES;
  default:
    return EFI_INVALID_PARAMETER;
  }
}

// Any other reply is a failure, named by the FF-A error code in w2.
EFI_STATUS FfaErrorStatus(INT32 Value) {
  switch (Value) {
  case FFA_RET_NOT_SUPPORTED:
    return EFI_UNSUPPORTED;
  case FFA_RET_BUSY:
    return EFI_NOT_READY;
  case FFA_RET_DENIED:
    return EFI_ACCESS_DENIED;
  case FFA_RET_ABORTED:
    return EFI_ABORTED;
  default:
    return EFI_INVALID_PARAMETER;
  }
}

} // namespace

EFI_STATUS PartitionManagerRequest(SUPERVISOR_CALL_ARGS *Args, INT32 *Value) {
  SupervisorCall(Args);
  if (Args->W0 == FFA_MSG_SEND_DIRECT_RESP) {
    *Value = static_cast<INT32>(Args->W3);
    return DirectResponseStatus(*Value);
  }
  *Value = static_cast<INT32>(Args->W2);
  return FfaErrorStatus(*Value);
}

} // namespace Halvard
