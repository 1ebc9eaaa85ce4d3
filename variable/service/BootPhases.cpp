// The boot phases.
#include "variable/service/BootPhases.h"

#include "variable/check/ErrorFlag.h"
#include "variable/check/MorLock.h"
#include "variable/check/VariableCheck.h"
#include "variable/store/Reclaim.h"
#include "variable/store/VariableState.h"

namespace Ostrel {

constinit BOOLEAN gEndOfDxe = FALSE;
constinit BOOLEAN gReclaimForOsDone = FALSE;

void EnterEndOfDxe() {
  // The normal world can ask for the end of DXE again at any time; acted on
  // then, the step would delete the memory overwrite request of this boot.
  if (gEndOfDxe || gAtRuntime) {
    return;
  }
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
  ForgetEnumerationCursor();
  EnterEndOfDxe();
  if (!gReclaimForOsDone) {
    gReclaimForOsDone = TRUE;
    ReclaimAtBootEnd();
  }
  return EFI_SUCCESS;
}

void ExitBootServices() {
  // Records without runtime access leave every search from now on.
  ForgetEnumerationCursor();
  gAtRuntime = TRUE;
}

} // namespace Ostrel
