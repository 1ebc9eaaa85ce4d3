// Secure boot held closed after damage: start-up dropped bytes of the NV
// store that still named a key variable, and no PK survived. The platform
// then stays out of setup mode, so that no key can be written unsigned,
// until a physically present user in custom mode enrols PK again. The state
// lasts across restarts in "KeysLost", which only this service writes.
#pragma once

#include "EfiStatus.h"
#include "VariableAttributes.h"

namespace Ostrel {

inline constexpr UINT32 KEYS_LOST_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// TRUE when "KeysLost" exists and no PK does: the platform mode is user mode
// though PK is absent. Keys receives its STORE_KEY bits (0 when FALSE).
BOOLEAN KeysLostInForce(UINT8 *Keys);

// Deletes "KeysLost" once PK is there again; nothing when it does not exist.
//   What the core's UpdateVariable returns for the deletion.
[[nodiscard]] EFI_STATUS ForgetKeysLost();

} // namespace Ostrel
