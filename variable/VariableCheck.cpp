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

} // namespace Ostrel
