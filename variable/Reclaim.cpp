// Reclaim.
#include "variable/Reclaim.h"

namespace Ostrel {

// Compaction is not built yet: no room can be made, so a store that is full
// stays full and the write that needed the room fails with the store as it was.
EFI_STATUS Reclaim(EFI_PHYSICAL_ADDRESS, UINT32 *, BOOLEAN, VARIABLE_POSITION *, const UINT8 *,
                   UINTN) {
  return EFI_OUT_OF_RESOURCES;
}

// Without compaction no room can be made for the OS; the store stays as it is.
void ReclaimAtBootEnd() {}

} // namespace Ostrel
