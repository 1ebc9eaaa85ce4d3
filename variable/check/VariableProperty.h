// The property table of the variable checks: entries registered by MM
// drivers and the normal world until the lock point, in registration order,
// then one property per name pattern. It lives in MM pool and only this
// service writes it, on the partition's one thread.
#pragma once

#include "EfiGuid.h"
#include "EfiStatus.h"
#include "VarCheckProtocol.h"
#include "VariableProperty.h"
#include "variable/check/GrowableArray.h"

namespace Ostrel {

// One registered property: the vendor GUID, the property, then the name with
// its terminator (32 + name size bytes of pool).
struct VARIABLE_PROPERTY_ENTRY {
  EFI_GUID VendorGuid;
  VARIABLE_PROPERTY Property;
};
static_assert(sizeof(VARIABLE_PROPERTY_ENTRY) == 32);

// The names that a property may stand for as a pattern: Boot####, Driver####,
// SysPrep####, Key####, PlatformRecovery#### and HwErrRec####.
inline constexpr UINTN VARIABLE_PROPERTY_WILDCARD_COUNT = 6;

struct VAR_CHECK_STATE {
  GROWABLE_ARRAY<VARIABLE_PROPERTY_ENTRY *> Properties;
  GROWABLE_ARRAY<VAR_CHECK_SET_VARIABLE_CHECK_HANDLER> Handlers;
  // One property per name pattern; all zero, so absent, until set.
  VARIABLE_PROPERTY Wildcards[VARIABLE_PROPERTY_WILDCARD_COUNT];
  BOOLEAN Locked; // set at the lock point, never cleared
};
extern VAR_CHECK_STATE gVarCheck;

// The property of a variable: the first registered entry of its name and
// GUID, else the pattern slot whose pattern it is, or (with WildcardMatch)
// whose pattern it matches. NULL when there is none.
VARIABLE_PROPERTY *PropertyLookup(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                  BOOLEAN WildcardMatch);

// Sets the property of a variable; a pattern's own name (such as "Boot####")
// sets the property of every name it matches.
//   EFI_INVALID_PARAMETER: no name, an empty name, no GUID or property, or a
//                          property whose Revision is not 1.
//   EFI_ACCESS_DENIED: the checks are locked.
//   EFI_OUT_OF_RESOURCES: no pool for a new entry.
[[nodiscard]] EFI_STATUS VariablePropertySet(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                             const VARIABLE_PROPERTY *Property);

// Reads the property of a variable.
//   EFI_INVALID_PARAMETER: no name, an empty name, no GUID or no Property.
//   EFI_NOT_FOUND: the variable has no property of revision 1.
[[nodiscard]] EFI_STATUS VariablePropertyGet(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                             VARIABLE_PROPERTY *Property);

} // namespace Ostrel
