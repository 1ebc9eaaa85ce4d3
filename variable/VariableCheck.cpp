// The property checks of SetVariable.
#include "variable/VariableCheck.h"

namespace Ostrel {

// The property table and its check handlers are not built yet: with no
// property and no handler registered every write passes, as it does before
// the checks are enforced.
EFI_STATUS SetVariableCheck(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const VOID *, UINT32) {
  return EFI_SUCCESS;
}

// Nothing is registered that the lock point could freeze.
void VarCheckLockPoint() {}

// Without the property table there is nowhere to put the UEFI-defined rows.
void RegisterUefiDefinedChecks() {}

// Without a list of handlers there is nowhere to keep one: refused rather
// than accepted and never run.
EFI_STATUS RegisterSetVariableCheckHandler(VAR_CHECK_SET_VARIABLE_CHECK_HANDLER Handler) {
  return Handler == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}

} // namespace Ostrel
