// Keeping the normal world's runtime caches in step with the stores.
#include "variable/SpaceAccounting.h"

namespace Ostrel {

// Registering caches is not built yet, so no copy can be registered: there is
// nothing to copy, as for a cache that was never registered.
EFI_STATUS SynchronizeRuntimeCache(RUNTIME_CACHE *, UINTN) {
  return EFI_SUCCESS;
}

} // namespace Ostrel
