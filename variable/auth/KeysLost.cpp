/*
 * Looks up the lost-keys marker and deletes it, holding no state between calls.
 */
#include "variable/auth/KeysLost.h"

#include "StoreHealth.h"
#include "VariableVendorGuids.h"
#include "variable/auth/AuthLayer.h"
#include "variable/auth/KeyVariables.h"

namespace Ostrel {

BOOLEAN KeysLostInForce(UINT8 *Keys) {
  *Keys = 0;
  AUTH_VARIABLE_VIEW View;
  // The marker is looked up last, so View describes it and not PK when its data is read below.
  if (!EFI_ERROR(FindAuthVariable(PK_VARIABLE_NAME, &EFI_GLOBAL_VARIABLE, &View)) ||
      EFI_ERROR(FindAuthVariable(KEYS_LOST_NAME, &VAR_ERROR_FLAG_GUID, &View))) {
    return FALSE;
  }
  // Any content holds secure boot closed; the bits only say which names were read.
  *Keys = View.DataSize != 0 ? *static_cast<const UINT8 *>(View.Data) : 0;
  return TRUE;
}

EFI_STATUS ForgetKeysLost() {
  AUTH_VARIABLE_VIEW View;
  // Any lookup error, not just EFI_NOT_FOUND, counts as nothing to delete.
  if (EFI_ERROR(FindAuthVariable(KEYS_LOST_NAME, &VAR_ERROR_FLAG_GUID, &View))) {
    return EFI_SUCCESS;
  }
  return WriteAuthVariable(KEYS_LOST_NAME, &VAR_ERROR_FLAG_GUID, KEYS_LOST_ATTRIBUTES, nullptr, 0);
}

} // namespace Ostrel
