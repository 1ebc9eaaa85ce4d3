// The space queries.
#include "variable/SpaceAccounting.h"

namespace Ostrel {

// The space computation is not built yet. The answer is the one for room
// available: the update that follows such a query checks the space of the
// NV store itself, and refuses a write that does not fit.
BOOLEAN CheckRemainingSpace(UINT32, VARIABLE_SPACE_REQUEST *const *) {
  return TRUE;
}

} // namespace Ostrel
