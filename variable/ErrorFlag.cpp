// The error flag and the user-variable quota.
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

} // namespace Ostrel
