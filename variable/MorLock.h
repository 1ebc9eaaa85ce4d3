// The memory overwrite request lock, which SetVariable consults before any
// other check.
#pragma once

#include "EfiGuid.h"
#include "EfiStatus.h"

namespace Ostrel {

// Decides a write of PayloadSize bytes at Payload to the memory overwrite
// request variable or its lock variable; any other variable goes on.
//   An error: SetVariable returns it.
//   EFI_SUCCESS with *Handled TRUE: the request was served here, SetVariable
//     returns EFI_SUCCESS without writing anything more.
//   EFI_SUCCESS with *Handled FALSE: SetVariable goes on.
[[nodiscard]] EFI_STATUS MorCheck(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                  UINT32 Attributes, UINTN PayloadSize, const VOID *Payload,
                                  BOOLEAN *Handled);

// The end-of-DXE step: removes the request and lock variables an earlier
// boot left behind.
void MorEndOfDxe();

// Set once the write service is ready: the end-of-DXE step has work to do.
void MarkMorInitRequired();

} // namespace Ostrel
