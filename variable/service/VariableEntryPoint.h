// The variable service's image entry: start-up in two stages.
//
// The entry (stage one) copies the NV region out of the RPMB FVB's mirror and
// checks it, creates the service state, takes over a HOB store, creates the
// volatile store, publishes the MM variable and variable-check protocols and
// registers the request handler. From then on reads and volatile writes work.
// Stage two (WriteService.h) runs once the fault-tolerant write protocol
// exists.
//
// When a store cannot be set up, the state is released (gVariableState NULL)
// and the service stays installed: every request, and every member of the MM
// variable protocol, is refused with the reason (gUnavailableStatus).
#pragma once

#include "EfiStatus.h"
#include "MmSystemTable.h"

namespace Ostrel {

// The image entry.
//   EFI_INCOMPATIBLE_VERSION: the MM system table is too old; nothing was done.
//   EFI_SUCCESS: otherwise, whether or not the stores could be set up.
EFI_STATUS VariableEntryPoint(EFI_HANDLE ImageHandle, EFI_MM_SYSTEM_TABLE *MmSystemTable);

} // namespace Ostrel
