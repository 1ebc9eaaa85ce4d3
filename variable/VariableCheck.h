// The rules SetVariable applies before it changes anything (the property
// table and the check handlers), the language variables kept in step, and
// the error flag recorded when the NV space runs out.
#pragma once

#include "EfiStatus.h"
#include "VarCheckProtocol.h"
#include "VariableProperty.h"
#include "variable/VariableStore.h"

namespace Ostrel {

// Error flag values; flags combine by AND.
inline constexpr UINT8 VAR_ERROR_FLAG_NO_ERROR = 0xFF;
inline constexpr UINT8 VAR_ERROR_FLAG_USER_ERROR = 0xFE;
inline constexpr UINT8 VAR_ERROR_FLAG_SYSTEM_ERROR = 0xEF;

// The property checks and check handlers for a write of PayloadSize bytes at
// Payload. An error ends the SetVariable with that status.
[[nodiscard]] EFI_STATUS SetVariableCheck(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                          UINT32 Attributes, UINTN PayloadSize, const VOID *Payload,
                                          UINT32 RequestSource);

// Start-up: the properties of the variables UEFI defines, and, unless the
// lock point has passed, the check handler for their data.
void RegisterUefiDefinedChecks();

// Adds a check handler that SetVariable runs once the checks are locked (a
// member of the variable-check protocol).
//   EFI_INVALID_PARAMETER: Handler is NULL.
//   EFI_ACCESS_DENIED: the checks are locked.
[[nodiscard]] EFI_STATUS
RegisterSetVariableCheckHandler(VAR_CHECK_SET_VARIABLE_CHECK_HANDLER Handler);

// The property of "VarErrorFlag" (read-only, one byte, attributes 0x7), set
// once the write service is ready. A failure is not reported.
void RegisterErrorFlagProperty();

// Sets the property of a variable; refused once the checks are locked.
[[nodiscard]] EFI_STATUS VariablePropertySet(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                             const VARIABLE_PROPERTY *Property);

// Reads the property of a variable.
//   EFI_NOT_FOUND: the variable has no property.
[[nodiscard]] EFI_STATUS VariablePropertyGet(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                             VARIABLE_PROPERTY *Property);

// The lock point at the end of DXE: from here the property table and the
// check handlers are frozen and enforced.
void VarCheckLockPoint();

// Keeps PlatformLang and Lang in step when either, or a code list, is set.
// An error ends the SetVariable with that status.
[[nodiscard]] EFI_STATUS SyncLanguageVariables(const CHAR16 *VariableName, const VOID *Data,
                                               UINTN DataSize);

// Records that the NV space ran out (VAR_ERROR_FLAG_USER_ERROR or
// VAR_ERROR_FLAG_SYSTEM_ERROR). A failure to record it is not reported.
void RecordErrorFlag(UINT8 Flag);

// At the end of DXE: the error flag variable brought in line with this boot's
// flag, and the user-variable total counted.
void InitializeQuota();

// TRUE when the record counts against the user-variable space.
BOOLEAN IsUserVariable(const VARIABLE_RECORD &Record);

} // namespace Ostrel
