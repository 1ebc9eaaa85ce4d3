// One read or write of the secure OS's RPMB store: an FF-A direct request to
// its storage endpoint, and the reply's status word as an EFI_STATUS. Each
// request is made once; the caller decides what a failure means.
#pragma once

#include "EfiStatus.h"

namespace Pellin {

// Asks the secure OS to move Length bytes between Buffer (partition memory; it
// must stay valid and unchanged during the call, and receives the data of a
// read) and the store at byte Offset. ServiceId is RPMB_SERVICE_READ or
// RPMB_SERVICE_WRITE.
//   EFI_SUCCESS: status 0.
//   EFI_UNSUPPORTED: status -1.
//   EFI_INVALID_PARAMETER: status -2.
//   EFI_OUT_OF_RESOURCES: status -5.
//   EFI_ACCESS_DENIED: any other status.
//   EFI_DEVICE_ERROR: the reply is not a direct response (an FF-A error
//                     return): the request never reached the service.
[[nodiscard]] EFI_STATUS RpmbDirectRequest(UINT32 ServiceId, const VOID *Buffer, UINT32 Length,
                                           UINT32 Offset);

} // namespace Pellin
