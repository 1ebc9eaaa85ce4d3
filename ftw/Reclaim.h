// Compaction of the working area through the spare area, and the replacement
// of the work blocks by the spare area's image that it (and a write into the
// work blocks, and the start-up repair) ends with.
#pragma once

#include "EfiStatus.h"
#include "ftw/FtwImage.h"

namespace Ferrow {

// Rewrites the work blocks with a working area that holds only the header and,
// with PreserveLast, the open write set. The copy shows the compacted area
// from the moment it was built, whatever the outcome.
//   EFI_OUT_OF_RESOURCES: no pool for the image or the spare backup.
//   EFI_ABORTED: a device step failed.
//   Otherwise the status of CopySpareToWorkBlocks.
[[nodiscard]] EFI_STATUS ReclaimWorkArea(FTW_DRIVER_DATA *Device, BOOLEAN PreserveLast);

// Replaces the work blocks by the spare area's image, ending with the
// template as the header.
//   EFI_OUT_OF_RESOURCES, a spare read's or a block write's status,
//   EFI_ABORTED: a flag write or the erase failed.
[[nodiscard]] EFI_STATUS CopySpareToWorkBlocks(FTW_DRIVER_DATA *Device);

} // namespace Ferrow
