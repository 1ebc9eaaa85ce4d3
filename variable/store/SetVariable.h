// SetVariable, the write request of the variable service: its argument and
// size rules in their order, then the checks of the other layers, then the
// update (UpdateVariable.h).
#pragma once

#include "EfiGuid.h"
#include "EfiStatus.h"

namespace Ostrel {

// The UEFI SetVariable, in the order of its checks:
//   EFI_INVALID_PARAMETER: no name, an empty name or no GUID; data size
//     without data; an unknown attribute bit; runtime access without boot
//     services access; non-volatile alone; an authentication bit while the
//     authentication layer is not initialised; a hardware error record; name
//     and payload above the size limit; an existing variable with other
//     attributes.
//   EFI_UNSUPPORTED: runtime without boot services access together with
//     EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS; both authentication bits; an
//     EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS write not exactly 560 bytes.
//   EFI_SECURITY_VIOLATION: a time-based authenticated write whose descriptor
//     does not fit its data.
//   EFI_WRITE_PROTECTED: at run time, a variable without runtime access; a
//     request from outside that writes the service's own records of the
//     store's health.
//   Otherwise what the checks and the update return.
EFI_STATUS SetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                       UINTN DataSize, VOID *Data);

// SetVariable for other MM drivers: the request counts as trusted.
EFI_STATUS TrustedSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                              UINT32 Attributes, UINTN DataSize, VOID *Data);

} // namespace Ostrel
