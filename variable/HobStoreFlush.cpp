// Moving the HOB store into the NV store.
#include "variable/SpaceAccounting.h"

namespace Ostrel {

// The hand-over of HOB variables is not built yet: the HOB store stays in
// the store list as it is, and its variables are still found there.
void FlushHobStore(const CHAR16 *, const EFI_GUID *) {}

} // namespace Ostrel
