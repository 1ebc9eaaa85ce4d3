// The core's own MMI handlers for the boot events the normal world reports:
// each turns its event into a protocol installation, which MM drivers wait
// for with protocol notifications. The table is registered after driver
// dispatch, so drivers' handlers for the same GUIDs run first.
#pragma once

#include "MmSystemTable.h"

namespace Halvard {

struct CORE_MMI_HANDLER_ENTRY {
  EFI_MM_HANDLER_ENTRY_POINT Handler;
  const EFI_GUID *HandlerType;
  EFI_HANDLE DispatchHandle;
  BOOLEAN UnregisterAtLock;
};

// Four entries and an all-zero terminator; DispatchHandle is filled by
// RegisterCoreMmiHandlers.
extern CORE_MMI_HANDLER_ENTRY gCoreMmiHandlers[5];

// Unregisters every entry marked UnregisterAtLock (itself), then installs
// EFI_MM_READY_TO_LOCK_PROTOCOL_GUID with no interface on a new handle and
// returns that installation's status.
[[nodiscard]] EFI_STATUS CoreDxeReadyToLockHandler(EFI_HANDLE DispatchHandle, const VOID *Context,
                                                   VOID *CommBuffer, UINTN *CommBufferSize);

// Installs EFI_MM_END_OF_DXE_PROTOCOL_GUID on a new handle, on every call.
[[nodiscard]] EFI_STATUS CoreEndOfDxeHandler(EFI_HANDLE DispatchHandle, const VOID *Context,
                                             VOID *CommBuffer, UINTN *CommBufferSize);

// On the first call only: installs a protocol named after the event GUID on a
// new handle and returns its status (the call counts as done even when the
// installation failed). Later calls return EFI_SUCCESS and do nothing.
[[nodiscard]] EFI_STATUS CoreExitBootServicesHandler(EFI_HANDLE DispatchHandle, const VOID *Context,
                                                     VOID *CommBuffer, UINTN *CommBufferSize);
[[nodiscard]] EFI_STATUS CoreReadyToBootHandler(EFI_HANDLE DispatchHandle, const VOID *Context,
                                                VOID *CommBuffer, UINTN *CommBufferSize);

// Registers each table entry for its GUID, keeping its DispatchHandle.
// Statuses are ignored: a handler that cannot be registered stays out.
void RegisterCoreMmiHandlers();

// Back to the start state: no handles, one-shot events not yet seen.
void InitializeCoreMmiHandlers();

} // namespace Halvard
