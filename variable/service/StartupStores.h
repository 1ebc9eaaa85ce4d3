// The stores of the first start-up stage: the NV cache copied out of the NV
// region, the HOB store taken over from an earlier boot phase, the volatile
// store, each into the service state created before them.
//
// The region and the HOBs are not trusted: they are read through bounded
// views and copied before use.
#pragma once

#include "EfiStatus.h"
#include "FirmwareVolumeBlock.h"
#include "variable/store/VariableState.h"

namespace Ostrel {

// Each returns its failure with nothing of its own left allocated.
//   SetUpNvStore (gNvBase set, Fvb the FVB found there): the status of a
//     failed read of Fvb (its mirror could not be loaded),
//     EFI_OUT_OF_RESOURCES, EFI_VOLUME_CORRUPTED (not an NV volume, or its
//     store is not valid, not 4-byte aligned or not wholly inside the region).
//   SetUpHobStore: EFI_OUT_OF_RESOURCES; a HOB store that is not valid is no
//     failure, it is ignored.
//   SetUpVolatileStore: EFI_OUT_OF_RESOURCES.
[[nodiscard]] EFI_STATUS SetUpNvStore(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb);
[[nodiscard]] EFI_STATUS SetUpHobStore();
[[nodiscard]] EFI_STATUS SetUpVolatileStore();

// Frees every store and the state, and records Reason as why the service
// cannot serve.
void ReleaseService(EFI_STATUS Reason);

} // namespace Ostrel
