// The error flag and the user-variable quota.
#include "VariableAttributes.h"
#include "VariableVendorGuids.h"
#include "variable/VariableCheck.h"

namespace Ostrel {

// The error flag is not built yet: the out-of-space status still reaches the
// caller, the flag itself is not kept.
void RecordErrorFlag(UINT8) {}

// Without the error flag there is no variable to bring in line, and no
// variable counts as a user variable.
void InitializeQuota() {}

// The user-variable space equals the common space in this configuration, so
// no variable counts as a user variable.
BOOLEAN IsUserVariable(const VARIABLE_RECORD &) {
  return FALSE;
}

// The flag may only be written by the service itself, as one byte.
void RegisterErrorFlagProperty() {
  constexpr VARIABLE_PROPERTY ErrorFlagProperty = {
      .Revision = VARIABLE_PROPERTY_REVISION,
      .Property = VARIABLE_PROPERTY_READ_ONLY,
      .Reserved = 0,
      .Attributes =
          EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
      .MinSize = 1,
      .MaxSize = 1,
  };
  (void)VariablePropertySet(u"VarErrorFlag", &VAR_ERROR_FLAG_GUID, &ErrorFlagProperty);
}

} // namespace Ostrel
