// Finding variables in the three stores, and the read side of the service:
// GetVariable and GetNextVariableName. Nothing here writes to a store.
//
// The searches are the store format's (variable/store/format/
// VariableStoreSearch.h) over the service's store list: volatile, HOB, NV
// cache. Within a store the first record in state 0x3F wins; without one, the
// last record in 0x3E (an interrupted replacement). At run time records without
// EFI_VARIABLE_RUNTIME_ACCESS are invisible to every search that does not ask to ignore it. Names
// passed in are NUL-terminated UTF-16.
#pragma once

#include "EfiStatus.h"
#include "variable/store/VariableState.h"

namespace Ostrel {

using StoreFormat::HasWellFormedName;
using StoreFormat::VariableNameSize;

// Whether a search at run time skips the records without runtime access (as
// every read does), or sees them (as a write must, to refuse them).
enum class RUNTIME_CHECK : UINT8 {
  APPLIED,
  IGNORED,
};

// TRUE when Record, met in Area, holds a variable's value: it is in 0x3F, or
// it is the 0x3E record that counts for its variable (the old record of a
// replacement that never finished, with no newer one in transition). Every
// other record goes at the next reclaim. Run time hides nothing here.
bool HoldsValue(const VARIABLE_RECORD &Record, const VARIABLE_STORE_AREA &Area);

// Searches the one store whose record area Position's Start and End give. An
// empty name matches every record.
//   EFI_SUCCESS: Position's Current (and InTransition) are set.
//   EFI_NOT_FOUND: no such record; Current is NULL.
//   EFI_INVALID_PARAMETER: a name without a GUID.
[[nodiscard]] EFI_STATUS FindVariableInStore(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                             RUNTIME_CHECK RuntimeCheck,
                                             VARIABLE_POSITION *Position, BOOLEAN AuthFormat);

// Searches the store list; Position describes the store where the variable
// was found (its Start, End and Volatile).
//   EFI_SUCCESS, EFI_NOT_FOUND.
//   EFI_INVALID_PARAMETER: no name, or a name without a GUID.
[[nodiscard]] EFI_STATUS FindVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                      VARIABLE_POSITION *Position, RUNTIME_CHECK RuntimeCheck);

// Reads Position's Current again (it was valid when the search found it).
[[nodiscard]] bool CurrentRecord(const VARIABLE_POSITION &Position, VARIABLE_RECORD *Record);

// The UEFI GetVariable.
//   EFI_INVALID_PARAMETER: no name, GUID or DataSize; or *DataSize is large
//                          enough and Data is NULL (nothing is written then).
//   EFI_NOT_FOUND: empty name, or no such variable (nothing is written).
//   EFI_BUFFER_TOO_SMALL: *DataSize is set to the size needed.
//   EFI_SUCCESS: the data is in Data and its size in *DataSize.
// With EFI_SUCCESS and EFI_BUFFER_TOO_SMALL, *Attributes (when given)
// receives the stored attributes.
EFI_STATUS GetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                       UINTN *DataSize, VOID *Data);

// The UEFI GetNextVariableName: from an empty name, every variable of the
// volatile store, then the HOB store, then the NV store (less those the HOB
// store also holds), then EFI_NOT_FOUND.
//   EFI_INVALID_PARAMETER: a NULL argument; *VariableNameSize / 2 is 0 or no
//     NUL within that many characters; or the name given is not a variable.
//   EFI_BUFFER_TOO_SMALL: *VariableNameSize is set to the size needed; the
//     name and GUID are untouched, so the same call with a larger buffer
//     returns the same variable.
//   EFI_NOT_FOUND: there is no variable after the one given.
// Each answer leaves gEnumerationCursor on it, so that a whole enumeration
// reads each record about once.
EFI_STATUS GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid);

// The enumeration step shared by GetNextVariableName and the authentication
// layer: Record receives the variable after VariableName (the first one for
// an empty name). Records whose names are not well formed are stepped over:
// they cannot be addressed by name. With a Cursor the step goes on from it
// when it can and leaves it on the answer.
//   EFI_SUCCESS, EFI_NOT_FOUND (no more variables),
//   EFI_INVALID_PARAMETER (VariableName is not empty and names no variable).
[[nodiscard]] EFI_STATUS GetNextRecord(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                       VARIABLE_RECORD *Record, BOOLEAN AuthFormat,
                                       StoreFormat::ENUMERATION_CURSOR *Cursor = nullptr);

} // namespace Ostrel
