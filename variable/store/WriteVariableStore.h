// The byte writes into the stores: the volatile store in memory, the NV store
// through its FVB, one Write per block the range touches.
#pragma once

#include "EfiStatus.h"
#include "FirmwareVolumeBlock.h"
#include "variable/store/VariableState.h"

namespace Ostrel {

// How a write names its place: an address, or an offset from the store's start.
enum class STORE_LOCATION : UINT8 {
  ADDRESS,
  OFFSET,
};

// Writes Size bytes at Location of the volatile store, or of the NV store
// through Fvb, split at the block boundaries of the NV volume's block map.
//   EFI_OUT_OF_RESOURCES: the range runs past the volatile store, past the
//     NV volume, or past the blocks its block map describes.
//   EFI_INVALID_PARAMETER: the range starts before the store or volume.
//   EFI_UNSUPPORTED: an NV write without an FVB.
//   The FVB's status when a call fails.
[[nodiscard]] EFI_STATUS WriteVariableStore(VARIABLE_STORE_KIND Kind, STORE_LOCATION Addressing,
                                            EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb,
                                            UINTN Location, UINT32 Size, UINT8 *Buffer);

} // namespace Ostrel
