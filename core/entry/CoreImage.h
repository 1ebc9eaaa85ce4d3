// The core's own image at start-up: found in the partition's firmware volume,
// run where it lies (its file layout is its memory layout), its data pages
// made non-executable, relocated in place when it does not run at its link
// address, and its descriptor checked by the image binding afterwards.
#pragma once

#include "EfiStatus.h"
#include "PartitionBootInfo.h"

namespace Halvard {

// An error stops start-up with that status:
//   EFI_NOT_FOUND: no volume, one longer than FvSize, or no core image in it.
//   The loader's status for an image it refuses; EFI_UNSUPPORTED for a core
//   larger in memory than its section or a PE core aligned below 4 KiB; a
//   failed read of its section table.
// EFI_SUCCESS lets start-up go on, with *Relocation the status of the
// relocation and of the descriptor check after it (reported, not fatal).
[[nodiscard]] EFI_STATUS PrepareCoreImage(const PARTITION_BOOT_INFO &Info, EFI_STATUS *Relocation);

} // namespace Halvard
