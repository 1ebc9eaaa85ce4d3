// The platform mode and what follows from it, the vendor keys state and
// custom mode.
#include "VariableVendorGuids.h"
#include "variable/auth/AuthLayer.h"

namespace Ostrel {

EFI_STATUS SetPlatformMode(UINT32 Mode) {
  // The mode follows PK whatever became of its variable.
  gPlatformMode = Mode;
  AUTH_VARIABLE_VIEW Setup;
  const EFI_STATUS Found = FindAuthVariable(SETUP_MODE_NAME, &EFI_GLOBAL_VARIABLE, &Setup);
  if (Found == EFI_NOT_FOUND) {
    // Deleted before the lock point, which read-only variables allow: the
    // mode variable is written anew.
    UINT8 Value = static_cast<UINT8>(Mode);
    RETURN_IF_ERROR(WriteAuthVariable(SETUP_MODE_NAME, &EFI_GLOBAL_VARIABLE, INFORMATION_ATTRIBUTES,
                                      &Value, 1));
  } else if (EFI_ERROR(Found)) {
    return Found;
  } else if (Setup.DataSize != 0) {
    // In place: a volatile variable takes no new record once boot services end.
    *static_cast<UINT8 *>(Setup.Data) = static_cast<UINT8>(Mode);
    // No write of the core carries the new byte into the normal world's
    // runtime cache (at run time none follows at all): the core is told.
    RETURN_IF_ERROR(SyncChangedInPlace(&Setup));
  }
  // SecureBoot and SecureBootEnable hold still once boot services are over.
  if (gAuthServices->AtRuntime()) {
    return EFI_SUCCESS;
  }

  AUTH_VARIABLE_VIEW Stored;
  UINT8 SecureBoot = SECURE_BOOT_DISABLED;
  if (!EFI_ERROR(FindAuthVariable(SECURE_BOOT_NAME, &EFI_GLOBAL_VARIABLE, &Stored))) {
    if (Mode == PLATFORM_MODE_USER) {
      SecureBoot = SECURE_BOOT_ENABLED;
    } else if (Mode != PLATFORM_MODE_SETUP) {
      return EFI_NOT_FOUND;
    }
  }
  RETURN_IF_ERROR(WriteAuthVariable(SECURE_BOOT_NAME, &EFI_GLOBAL_VARIABLE, INFORMATION_ATTRIBUTES,
                                    &SecureBoot, 1));

  UINT8 Enable = SECURE_BOOT_ENABLED;
  if (SecureBoot == SECURE_BOOT_ENABLED) {
    return WriteAuthVariable(SECURE_BOOT_ENABLE_NAME, &SECURE_BOOT_ENABLE_GUID, SWITCH_ATTRIBUTES,
                             &Enable, 1);
  }
  if (EFI_ERROR(FindAuthVariable(SECURE_BOOT_ENABLE_NAME, &SECURE_BOOT_ENABLE_GUID, &Stored))) {
    return EFI_SUCCESS;
  }
  return WriteAuthVariable(SECURE_BOOT_ENABLE_NAME, &SECURE_BOOT_ENABLE_GUID, SWITCH_ATTRIBUTES,
                           nullptr, 0);
}

EFI_STATUS MarkVendorKeysChanged() {
  if (gVendorKeysState == VENDOR_KEYS_CHANGED) {
    return EFI_SUCCESS;
  }
  gVendorKeysState = VENDOR_KEYS_CHANGED;
  RETURN_IF_ERROR(WriteAuthVariable(VENDOR_KEYS_NV_NAME, &VENDOR_KEYS_NV_GUID,
                                    VENDOR_KEYS_NV_ATTRIBUTES, &gVendorKeysState, 1));
  return WriteAuthVariable(VENDOR_KEYS_NAME, &EFI_GLOBAL_VARIABLE, INFORMATION_ATTRIBUTES,
                           &gVendorKeysState, 1);
}

BOOLEAN IsCustomMode() {
  AUTH_VARIABLE_VIEW Custom;
  return !EFI_ERROR(FindAuthVariable(CUSTOM_MODE_NAME, &CUSTOM_MODE_GUID, &Custom)) &&
         Custom.DataSize != 0 && *static_cast<const UINT8 *>(Custom.Data) == CUSTOM_MODE_CUSTOM;
}

} // namespace Ostrel
