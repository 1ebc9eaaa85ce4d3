// Running an image's own Thumb code: the one step of starting an image that
// depends on the machine this program runs on. On 32-bit Arm the loaded
// entry point is called as it is, and the supervisor calls the image makes
// (an SMC, trapped here as an undefined instruction) are carried to the
// platform; a machine that cannot run Thumb code runs none.
#pragma once

#include "MmSystemTable.h"

namespace PartitionProgram {

// Whether this machine runs an image's own code.
bool RunsImageCode();

// The loaded entry point (Thumb bit set) as a function this program can call,
// with the image's supervisor calls served from then on. Only when
// RunsImageCode().
MM_IMAGE_ENTRY_POINT ImageCodeEntry(EFI_PHYSICAL_ADDRESS EntryPoint);

} // namespace PartitionProgram
