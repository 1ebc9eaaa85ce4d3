#include "core/services/CoreMmiHandlers.h"

#include "MmConfiguration.h"
#include "core/services/CoreServices.h"

namespace Halvard {

constinit CORE_MMI_HANDLER_ENTRY gCoreMmiHandlers[5] = {
    {CoreDxeReadyToLockHandler, &EFI_DXE_MM_READY_TO_LOCK_PROTOCOL_GUID, nullptr, TRUE},
    {CoreEndOfDxeHandler, &EFI_END_OF_DXE_EVENT_GROUP_GUID, nullptr, FALSE},
    {CoreExitBootServicesHandler, &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, nullptr, FALSE},
    {CoreReadyToBootHandler, &EFI_EVENT_GROUP_READY_TO_BOOT, nullptr, FALSE},
    {nullptr, nullptr, nullptr, FALSE},
};

namespace {

constinit BOOLEAN ExitBootServicesSignalled = FALSE;
constinit BOOLEAN ReadyToBootSignalled = FALSE;

// An event protocol carries no interface; each installation gets a handle of
// its own. The database takes a copy of the GUID.
[[nodiscard]] EFI_STATUS InstallEventProtocol(const EFI_GUID &Guid) {
  EFI_HANDLE Handle = nullptr;
  EFI_GUID Protocol = Guid;
  return MmInstallProtocolInterface(&Handle, &Protocol, EFI_NATIVE_INTERFACE, nullptr);
}

[[nodiscard]] EFI_STATUS SignalOnce(BOOLEAN *Signalled, const EFI_GUID &Guid) {
  if (*Signalled) {
    return EFI_SUCCESS;
  }
  *Signalled = TRUE;
  return InstallEventProtocol(Guid);
}

} // namespace

EFI_STATUS CoreDxeReadyToLockHandler(EFI_HANDLE, const VOID *, VOID *, UINTN *) {
  for (CORE_MMI_HANDLER_ENTRY &Entry : gCoreMmiHandlers) {
    if (Entry.Handler == nullptr) {
      break;
    }
    if (Entry.UnregisterAtLock) {
      (void)MmiHandlerUnRegister(Entry.DispatchHandle); // a stale handle is gone already
      // The record is gone; never hand its address out again.
      Entry.DispatchHandle = nullptr;
    }
  }
  return InstallEventProtocol(EFI_MM_READY_TO_LOCK_PROTOCOL_GUID);
}

EFI_STATUS CoreEndOfDxeHandler(EFI_HANDLE, const VOID *, VOID *, UINTN *) {
  return InstallEventProtocol(EFI_MM_END_OF_DXE_PROTOCOL_GUID);
}

EFI_STATUS CoreExitBootServicesHandler(EFI_HANDLE, const VOID *, VOID *, UINTN *) {
  return SignalOnce(&ExitBootServicesSignalled, EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
}

EFI_STATUS CoreReadyToBootHandler(EFI_HANDLE, const VOID *, VOID *, UINTN *) {
  return SignalOnce(&ReadyToBootSignalled, EFI_EVENT_GROUP_READY_TO_BOOT);
}

void RegisterCoreMmiHandlers() {
  for (CORE_MMI_HANDLER_ENTRY &Entry : gCoreMmiHandlers) {
    if (Entry.Handler == nullptr) {
      break;
    }
    // Ignored, as start-up ignores it: an unregistered handler leaves a NULL handle.
    (void)MmiHandlerRegister(Entry.Handler, Entry.HandlerType, &Entry.DispatchHandle);
  }
}

void InitializeCoreMmiHandlers() {
  for (CORE_MMI_HANDLER_ENTRY &Entry : gCoreMmiHandlers) {
    Entry.DispatchHandle = nullptr;
  }
  ExitBootServicesSignalled = FALSE;
  ReadyToBootSignalled = FALSE;
}

} // namespace Halvard
