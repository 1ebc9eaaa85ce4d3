// The language variables kept in step: PlatformLang and Lang name the same
// language, each one of the codes its code list holds.
#pragma once

#include "EfiStatus.h"

namespace Ostrel {

// Keeps PlatformLang and Lang in step when either, or a code list, is set
// with DataSize bytes of Data; *Updated is set when it wrote a language
// variable itself (the caller's position in the stores may have moved).
//   EFI_WRITE_PROTECTED: a code list at run time.
//   EFI_OUT_OF_RESOURCES: no pool for a code list, or no room for both
//                         language variables.
//   Otherwise the status of the language variable's update.
[[nodiscard]] EFI_STATUS SyncLanguageVariables(const CHAR16 *VariableName, const VOID *Data,
                                               UINTN DataSize, BOOLEAN *Updated);

} // namespace Ostrel
