// The rules SetVariable applies before it changes anything: the property
// table (VariableProperty.h) and the check handlers.
//
// Until the lock point at the end of DXE, MM drivers (through the
// variable-check protocol) and the normal world may set properties, and MM
// drivers may register check handlers; every write passes. From the lock
// point on, both lists are frozen and every SetVariable is held to them. The
// table and the handler list live in MM pool and are only written by this
// service, on the partition's one thread.
#pragma once

#include "EfiGuid.h"
#include "EfiStatus.h"
#include "VarCheckProtocol.h"

namespace Ostrel {

// Adds a check that every SetVariable runs once the checks are locked.
//   EFI_INVALID_PARAMETER: no handler.
//   EFI_ACCESS_DENIED: the checks are locked.
//   EFI_OUT_OF_RESOURCES: the list could not grow.
[[nodiscard]] EFI_STATUS
RegisterSetVariableCheckHandler(VAR_CHECK_SET_VARIABLE_CHECK_HANDLER Handler);

// The property checks and check handlers for a write of PayloadSize bytes at
// Payload; before the lock point every write passes.
//   EFI_WRITE_PROTECTED: a read-only variable, and the request is not trusted.
//   EFI_INVALID_PARAMETER: attributes other than the property's, or a payload
//                          size outside its range (not checked for deletes).
//   Otherwise the first error of a check handler (a trusted request passes
//   the handlers' EFI_WRITE_PROTECTED).
[[nodiscard]] EFI_STATUS SetVariableCheck(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                          UINT32 Attributes, UINTN PayloadSize, const VOID *Payload,
                                          UINT32 RequestSource);

// The lock point at the end of DXE: from here the property table and the
// check handlers are frozen and enforced.
void VarCheckLockPoint();

} // namespace Ostrel
