// The rules SetVariable applies before it changes anything (the property
// table and the check handlers), the language variables kept in step, and
// the error flag recorded when the NV space runs out.
//
// Until the lock point at the end of DXE, MM drivers (through the
// variable-check protocol) and the normal world may set properties, and MM
// drivers may register check handlers; every write passes. From the lock
// point on, both lists are frozen and every SetVariable is held to them. The
// table and the handler list live in MM pool and are only written by this
// service, on the partition's one thread.
#pragma once

#include "EfiStatus.h"
#include "VarCheckProtocol.h"
#include "VariableProperty.h"
#include "variable/GrowableArray.h"
#include "variable/VariableStore.h"

namespace Ostrel {

// Error flag values; flags combine by AND.
inline constexpr UINT8 VAR_ERROR_FLAG_NO_ERROR = 0xFF;
inline constexpr UINT8 VAR_ERROR_FLAG_USER_ERROR = 0xFE;
inline constexpr UINT8 VAR_ERROR_FLAG_SYSTEM_ERROR = 0xEF;

inline constexpr CHAR16 VAR_ERROR_FLAG_NAME[] = u"VarErrorFlag";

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

// Registers the properties of the variables the UEFI specification defines
// and their check handler.
//   EFI_ACCESS_DENIED: the checks are already locked; nothing is registered.
//   EFI_OUT_OF_RESOURCES: no pool for an entry or the handler list.
[[nodiscard]] EFI_STATUS RegisterUefiDefinedChecks();

// Keeps PlatformLang and Lang in step when either, or a code list, is set
// with DataSize bytes of Data; *Updated is set when it wrote a language
// variable itself (the caller's position in the stores may have moved).
//   EFI_WRITE_PROTECTED: a code list at run time.
//   EFI_OUT_OF_RESOURCES: no pool for a code list, or no room for both
//                         language variables.
//   Otherwise the status of the language variable's update.
[[nodiscard]] EFI_STATUS SyncLanguageVariables(const CHAR16 *VariableName, const VOID *Data,
                                               UINTN DataSize, BOOLEAN *Updated);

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
