// Partition start-up: the image entry the partition manager enters once, with
// the address of its boot information. It checks the manager's interface
// version, copies and checks the boot information (BootInformation.h),
// tightens the permissions of the core's own image and relocates it in place
// (CoreImage.h), builds the start-up HOB list (StartupHobList.h), runs core
// start-up and enters the request loop, once, with a report code for the
// outcome.
#pragma once

#include "EfiStatus.h"

namespace Halvard {

// The report code the first direct response carries for a start-up status.
INT32 StartupReportCodeOf(EFI_STATUS Status);

// BootInfo is the address of a PARTITION_BOOT_INFO (0 when there is none).
// Report codes: -1 for an interface version other than 1.x, missing or
// unusable boot information (version not 1, no CPU information, a region
// count other than 6, a heap too small for the start-up HOB list, not 8-byte
// aligned or ending at 4 GiB), a core image the loader refuses as unsupported,
// one larger in memory than its section (it runs in place) or a PE core
// aligned below 4 KiB; -2 for an invalid core image; -7 for a
// volume without a core image (also no volume, or one longer than FvSize);
// 0 otherwise, a failed relocation included.
[[noreturn]] void PartitionEntry(UINT32 BootInfo);

} // namespace Halvard
