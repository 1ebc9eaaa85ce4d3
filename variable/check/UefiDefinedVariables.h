// The variables the UEFI specification defines: their properties and the
// check handler that holds their data to its rules.
#pragma once

#include "EfiStatus.h"

namespace Ostrel {

// Registers the properties of the variables the UEFI specification defines
// and their check handler.
//   EFI_ACCESS_DENIED: the checks are already locked; nothing is registered.
//   EFI_OUT_OF_RESOURCES: no pool for an entry or the handler list.
[[nodiscard]] EFI_STATUS RegisterUefiDefinedChecks();

} // namespace Ostrel
