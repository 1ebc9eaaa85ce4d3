// The door for the normal world: the six services behind one MMI, locked
// once the end of DXE was signalled.
#pragma once

#include "EfiStatus.h"

namespace Ferrow {

// Always EFI_SUCCESS; the service's status travels in the message.
EFI_STATUS FtwMmiHandler(EFI_HANDLE DispatchHandle, const VOID *Context, VOID *CommBuffer,
                         UINTN *CommBufferSize);

} // namespace Ferrow
