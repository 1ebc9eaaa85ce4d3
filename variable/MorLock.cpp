// The memory overwrite request lock.
#include "variable/MorLock.h"

namespace Ostrel {

// The lock state machine is not built yet: every write goes on to the
// ordinary rules, as writes to other variables do.
EFI_STATUS MorCheck(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const VOID *,
                    BOOLEAN *Handled) {
  *Handled = FALSE;
  return EFI_SUCCESS;
}

// Without the lock state machine no lock variable is ever written, so there
// is nothing to remove at the end of DXE.
void MorEndOfDxe() {}

// Without the lock state machine the end-of-DXE step never has work to do.
void MarkMorInitRequired() {}

} // namespace Ostrel
