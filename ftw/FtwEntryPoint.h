// Start-up: the image entry, the driver brought up once the FVBs that hold
// its two areas are installed, and the end-of-DXE lock of the MMI.
#pragma once

#include "EfiStatus.h"
#include "MmSystemTable.h"
#include "ftw/FtwImage.h"

namespace Ferrow {

// The image entry.
//   EFI_INCOMPATIBLE_VERSION: the system table is too old; nothing registered.
//   EFI_NOT_FOUND: no MM FVB interface to take the NV base from.
//   EFI_OUT_OF_RESOURCES: no pool for the driver data.
EFI_STATUS FtwEntryPoint(EFI_HANDLE ImageHandle, EFI_MM_SYSTEM_TABLE *MmSystemTable);
// Brings the driver up once the FVBs that hold its areas are installed.
//   EFI_SUCCESS: up, now or before. EFI_NOT_FOUND: not yet.
EFI_STATUS OnFvbInstalled(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
EFI_STATUS OnEndOfDxe(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
//   EFI_NOT_FOUND: the areas are not (yet) on installed FVBs, or not usable.
[[nodiscard]] EFI_STATUS InitializeFtw(FTW_DRIVER_DATA *Device);
// Chooses the FVBs of the two areas and fills in their geometry. A spare area
// that is not a whole number of its FVB's blocks is a configuration that can
// never work: the driver stops there for good and never returns.
//   EFI_NOT_FOUND: no handle list, an area on no FVB, or an area that is not
//   block aligned, spans blocks, or runs past its FVB.
[[nodiscard]] EFI_STATUS LocateFtwFvbs(FTW_DRIVER_DATA *Device);

// Stops the driver for good in a pause loop.
[[noreturn]] void HaltForGood();

} // namespace Ferrow
