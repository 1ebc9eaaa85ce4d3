// Requests to lock a variable against writes. The service has no policy
// engine that could hold such a lock: each request is built into its policy
// record as a policy engine would take it, and dropped again, so a request
// has no lasting effect and its status tells the caller so.
#pragma once

#include "EfiGuid.h"
#include "EfiStatus.h"

namespace Ostrel {

// The longest policy record; its size is a 16-bit field.
inline constexpr UINTN VARIABLE_LOCK_POLICY_MAXIMUM_SIZE = 0xFFFF;
// The policy record's fixed part, before the name.
inline constexpr UINTN VARIABLE_LOCK_POLICY_HEADER_SIZE = 44;

// Builds and drops the policy record for VariableName (NUL-terminated, read
// up to 0xFFFF characters) under VendorGuid.
//   EFI_BUFFER_TOO_SMALL: the name does not fit a policy record.
//   EFI_OUT_OF_RESOURCES: no pool for the record.
//   EFI_NOT_READY: the record was built; nothing holds it.
[[nodiscard]] EFI_STATUS RequestVariableLock(const CHAR16 *VariableName,
                                             const EFI_GUID *VendorGuid);

} // namespace Ostrel
