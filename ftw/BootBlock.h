// Writes whose target is the boot block, through the boot-block swap
// component (ftw/BootBlockSwap.h). Without it no FVB is the boot block's.
#pragma once

#include "EfiStatus.h"
#include "FirmwareVolumeBlock.h"
#include "ftw/FtwImage.h"

namespace Ferrow {

// TRUE when Fvb holds the boot block as the swap component names it now.
bool IsBootBlockFvb(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb);
// Without the boot-block swap protocol: its locate status.
[[nodiscard]] EFI_STATUS CopySpareToBootBlock(FTW_DRIVER_DATA *Device);

} // namespace Ferrow
