// The HOB flush: the HOB store's variables moved into the NV store, and the
// HOB store dropped once all of them are there.
#pragma once

#include "EfiGuid.h"

namespace Ostrel {

// Moves every HOB variable (its record in 0x3F, or the 0x3E one of a
// replacement that never finished) into the NV store and drops the HOB store.
// With a name and GUID, that variable is only marked deleted in the HOB copy
// (the caller has just written or deleted it). When a variable cannot be
// written the HOB store stays, without the variables that were written;
// records whose names are not one terminated string are left behind, as no
// request can name them.
void FlushHobStore(const CHAR16 *VariableName, const EFI_GUID *VendorGuid);

} // namespace Ostrel
