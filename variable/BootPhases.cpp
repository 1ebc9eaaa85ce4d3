// The boot phases.
#include "variable/BootPhases.h"

#include "variable/MorLock.h"
#include "variable/Reclaim.h"
#include "variable/VariableCheck.h"
#include "variable/VariableState.h"

namespace Ostrel {

constinit BOOLEAN gEndOfDxe = FALSE;
constinit BOOLEAN gReclaimForOsDone = FALSE;

void EnterEndOfDxe() {
  MorEndOfDxe();
  gEndOfDxe = TRUE;
  VarCheckLockPoint();
  InitializeQuota();
}

EFI_STATUS EndOfDxeNotify(const EFI_GUID *, VOID *, EFI_HANDLE) {
  // Without the stores there is nothing the end of DXE could change.
  if (gVariableState != nullptr) {
    EnterEndOfDxe();
  }
  return EFI_SUCCESS;
}

EFI_STATUS ReadyToBoot() {
  if (gAtRuntime) {
    return EFI_UNSUPPORTED;
  }
  if (!gEndOfDxe) {
    EnterEndOfDxe();
  }
  if (!gReclaimForOsDone) {
    gReclaimForOsDone = TRUE;
    ReclaimAtBootEnd();
  }
  return EFI_SUCCESS;
}

void ExitBootServices() {
  gAtRuntime = TRUE;
}

} // namespace Ostrel
