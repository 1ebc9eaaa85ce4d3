// The property table of the variable checks.
#include "variable/VariableCheck.h"

namespace Ostrel {

// The property table is not built yet: there is nowhere to keep a property,
// and no variable has one.
EFI_STATUS VariablePropertySet(const CHAR16 *, const EFI_GUID *, const VARIABLE_PROPERTY *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS VariablePropertyGet(const CHAR16 *, const EFI_GUID *, VARIABLE_PROPERTY *) {
  return EFI_NOT_FOUND;
}

} // namespace Ostrel
