// The content rules of the secure-boot key variables and the merge of an
// append into them.
#pragma once

#include "EfiGuid.h"
#include "EfiStatus.h"

struct EFI_TIME;

namespace Ostrel {

// Checks a new value of PK, KEK, db, dbx or dbt (the payload after its
// authentication descriptor): a sequence of signature lists of known types
// whose sizes match their type, that covers the bytes exactly, whose X.509
// lists start with a certificate carrying an RSA key, and which for PK holds
// at most one signature. Any other variable passes whatever its content.
//   EFI_SUCCESS: the payload may be written.
//   EFI_INVALID_PARAMETER: it breaks one of the rules.
[[nodiscard]] EFI_STATUS ValidateSignatureLists(const CHAR16 *VariableName,
                                                const EFI_GUID *VendorGuid, const VOID *Lists,
                                                UINTN ListsSize);

// Writes Data through the core with Attributes and TimeStamp (KeyIndex and
// MonotonicCount 0). An append to KEK, db, dbx or dbt that exists first
// loses every signature the variable already holds (same type, same
// signature size, same owner and data), and lists left empty are dropped:
// Data is shortened in place, possibly to nothing. Without the core's
// scratch buffer the append goes through unfiltered.
//   The core's status, unchanged; EFI_NOT_READY before the core's table was
//   handed over.
[[nodiscard]] EFI_STATUS UpdateWithAppendFilter(const CHAR16 *VariableName,
                                                const EFI_GUID *VendorGuid, VOID *Data,
                                                UINTN DataSize, UINT32 Attributes,
                                                EFI_TIME *TimeStamp);

} // namespace Ostrel
