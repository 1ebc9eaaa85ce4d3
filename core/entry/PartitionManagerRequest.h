// One request of the core to the partition manager and the decoding of its
// reply, which every core request (version check, page permissions) shares.
#pragma once

#include "EfiStatus.h"
#include "base/SupervisorCall.h"

namespace Halvard {

// Makes the call and decodes the reply. A direct response gives Value = w3
// (signed); 0 or more is EFI_SUCCESS, -1 EFI_UNSUPPORTED, -3 EFI_ACCESS_DENIED,
// -5 EFI_OUT_OF_RESOURCES, anything else EFI_INVALID_PARAMETER. Any other reply
// gives Value = w2, decoded as an FF-A error: -1 EFI_UNSUPPORTED, -4
// EFI_NOT_READY, -6 EFI_ACCESS_DENIED, -8 EFI_ABORTED, else EFI_INVALID_PARAMETER.
[[nodiscard]] EFI_STATUS PartitionManagerRequest(SUPERVISOR_CALL_ARGS *Args, INT32 *Value);

} // namespace Halvard
