// What start-up finds damaged in the NV store before stage two's compaction
// drops it: the stretches of damaged bytes, the records salvaged after them
// and the key variables whose names the dropped bytes still hold. Read from
// the NV cache, which was copied out of the region and is read through the
// store format's bounded walk. The records salvaged are the live ones after
// the first stretch.
#pragma once

#include "EfiGuid.h"
#include "EfiStatus.h"
#include "StoreHealth.h"

namespace Ostrel {

// Fills DamagedStretches, BytesDropped, FirstDamage, RecordsSalvaged and
// KeysNamed of Health from the NV cache, and sets STORE_HEALTH_BYTES_DROPPED
// in Found when there is a stretch.
void SurveyNvStoreDamage(STORE_HEALTH *Health);

// Completes Health with the hold on secure boot (once the authentication
// layer is on) and, when anything was found, writes it into "StoreHealth"
// for this boot.
//   What the core's UpdateVariable returns.
[[nodiscard]] EFI_STATUS PublishStoreHealth(STORE_HEALTH *Health);

// TRUE for "StoreHealth" and "KeysLost": the service's own records, which no
// request from outside may write or delete.
bool IsStoreHealthRecord(const CHAR16 *Name, const EFI_GUID *Guid);

} // namespace Ostrel
