// The language variables.
#include "variable/VariableCheck.h"

namespace Ostrel {

// The language synchronisation is not built yet: with no code list saved
// there is nothing to keep in step, and the write goes on.
EFI_STATUS SyncLanguageVariables(const CHAR16 *, const VOID *, UINTN) {
  return EFI_SUCCESS;
}

} // namespace Ostrel
