// The space queries: how much room records with some attributes may still
// take in the NV store, asked by the normal world (QueryVariableInfo) and by
// the layers that write several variables at once (CheckRemainingSpace).
#pragma once

#include "EfiGuid.h"
#include "EfiStatus.h"

namespace Ostrel {

// One write whose room is asked for: on input VariableSize is its data size;
// CheckRemainingSpace overwrites it with the whole stored record's size.
struct VARIABLE_SPACE_REQUEST {
  const EFI_GUID *VendorGuid;
  const CHAR16 *VariableName;
  UINTN VariableSize;
};

// The UEFI QueryVariableInfo, also the MM variable protocol's member.
//   EFI_INVALID_PARAMETER: an output pointer is NULL; Attributes is 0, holds
//     non-volatile alone, runtime without boot services access, a hardware
//     error record without non-volatile, or (at run time) lacks runtime access.
//   EFI_UNSUPPORTED: EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS; no access bit;
//     time-based authentication while the authentication layer is not
//     initialised; a hardware error record without time-based authentication.
//   EFI_SUCCESS: the three sizes are written.
EFI_STATUS QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                             UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize);

// TRUE when every write of Requests (a list ended by NULL) fits in the space
// that records with Attributes may still use; before run time the records the
// writes replace count as room.
BOOLEAN CheckRemainingSpace(UINT32 Attributes, VARIABLE_SPACE_REQUEST *const *Requests);

} // namespace Ostrel
