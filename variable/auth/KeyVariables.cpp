/*
 * Matches a name and GUID pair against fixed key variables, every predicate resting on one exact,
 * case-sensitive comparison.
 */
#include "variable/auth/KeyVariables.h"

#include "VariableVendorGuids.h"
#include "base/Guid.h"

namespace Ostrel {

bool IsNamedVariable(const CHAR16 *Name, const EFI_GUID *Guid, const CHAR16 *KeyName,
                     const EFI_GUID &KeyGuid) {
  if (Name == nullptr || Guid == nullptr || !CompareGuid(Guid, &KeyGuid)) {
    return false;
  }
  for (UINTN Index = 0;; Index++) {
    // Testing for a mismatch first ends the loop at the NUL of a shorter Name: "db" against "dbx"
    // differs at index 2. Past this test the characters are equal, so one NUL check covers both
    // strings.
    if (Name[Index] != KeyName[Index]) {
      return false;
    }
    if (KeyName[Index] == u'\0') {
      return true;
    }
  }
}

bool IsPlatformKeyVariable(const CHAR16 *Name, const EFI_GUID *Guid) {
  return IsNamedVariable(Name, Guid, PK_VARIABLE_NAME, EFI_GLOBAL_VARIABLE);
}

bool IsKeyDatabaseVariable(const CHAR16 *Name, const EFI_GUID *Guid) {
  return IsNamedVariable(Name, Guid, KEK_VARIABLE_NAME, EFI_GLOBAL_VARIABLE) ||
         IsNamedVariable(Name, Guid, DB_VARIABLE_NAME, EFI_IMAGE_SECURITY_DATABASE_GUID) ||
         IsNamedVariable(Name, Guid, DBX_VARIABLE_NAME, EFI_IMAGE_SECURITY_DATABASE_GUID) ||
         IsNamedVariable(Name, Guid, DBT_VARIABLE_NAME, EFI_IMAGE_SECURITY_DATABASE_GUID);
}

} // namespace Ostrel
