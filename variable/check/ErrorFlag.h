// The error flag recorded when the NV space runs out, and the user-variable
// quota beside it.
#pragma once

#include "BaseTypes.h"
#include "variable/store/VariableState.h"

namespace Ostrel {

// Error flag values; flags combine by AND.
inline constexpr UINT8 VAR_ERROR_FLAG_NO_ERROR = 0xFF;
inline constexpr UINT8 VAR_ERROR_FLAG_USER_ERROR = 0xFE;
inline constexpr UINT8 VAR_ERROR_FLAG_SYSTEM_ERROR = 0xEF;

inline constexpr CHAR16 VAR_ERROR_FLAG_NAME[] = u"VarErrorFlag";

// This boot's error flag, kept until the end of DXE writes it into the error
// flag variable.
extern UINT8 gCurrentBootErrorFlag;

// Records that the NV space ran out (VAR_ERROR_FLAG_USER_ERROR or
// VAR_ERROR_FLAG_SYSTEM_ERROR): in this boot's flag before the end of DXE,
// after it by clearing bits of the error flag variable in place. A failure
// to record it is not reported.
void RecordErrorFlag(UINT8 Flag);

// Registers the error flag variable's property: read-only, one byte, 0x7.
//   EFI_OUT_OF_RESOURCES: no pool for the entry.
[[nodiscard]] EFI_STATUS RegisterErrorFlagProperty();

// At the end of DXE: the error flag variable brought in line with this boot's
// flag, and the user-variable total counted.
void InitializeQuota();

// TRUE when the record counts against the user-variable space.
BOOLEAN IsUserVariable(const VARIABLE_RECORD &Record);

} // namespace Ostrel
