// The driver dispatcher: finds the drivers of the partition's firmware
// volume, starts each as soon as its dependency expression holds, in the order
// the expressions and the volume give, and calls each entry point once.
#pragma once

#include "core/dispatch/DriverRecords.h"

namespace Halvard {

// Records the volume and the driver files in it (and in volumes nested in its
// files). EFI_SUCCESS, or the failure of a nested volume's extraction.
[[nodiscard]] EFI_STATUS ScanFirmwareVolume(EFI_FIRMWARE_VOLUME_HEADER *Volume);

// Puts a driver on the scheduled queue, with the drivers that must run right
// before and right after it.
void ScheduleDriver(MM_DRIVER_RECORD *Driver);

// Loads and starts scheduled drivers until no further driver becomes ready.
// A driver whose entry fails loses its pages, which go back read-write and
// not executable.
void RunDispatcher();

// The dispatcher's lists and flags back in their start state.
void InitializeDispatcher();

} // namespace Halvard
