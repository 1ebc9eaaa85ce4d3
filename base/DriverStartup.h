// The start-up every driver image runs first when the dispatcher calls its
// entry, and the HOB reads that follow it.
//
// Each image keeps its own MM system table pointer and HOB list pointer in its
// own namespace and hands them to DriverPrologue by reference; nothing here
// holds state. The table comes from the core; the HOB list is the core's pool
// copy of the start-up list, whose contents a driver reads only through
// GetGuidHobBytes, bounded by each HOB's own length.
#pragma once

#include "EfiStatus.h"
#include "MmSystemTable.h"
#include "base/ByteView.h"

// Checks the table's revision before anything is stored, then keeps the table
// in ImageMmst and the HOB list (the EFI_HOB_LIST_GUID configuration table, or
// NULL when there is none) in ImageHobList.
//   EFI_INCOMPATIBLE_VERSION: the revision is below MM_REQUIRED_REVISION; neither
//                             global was written.
//   EFI_SUCCESS: otherwise, with or without a HOB list.
[[nodiscard]] EFI_STATUS DriverPrologue(EFI_MM_SYSTEM_TABLE *MmSystemTable,
                                        EFI_MM_SYSTEM_TABLE *&ImageMmst, VOID *&ImageHobList);

// The same for an image that reads no HOBs.
[[nodiscard]] EFI_STATUS DriverPrologue(EFI_MM_SYSTEM_TABLE *MmSystemTable,
                                        EFI_MM_SYSTEM_TABLE *&ImageMmst);

// The data of the first GUID HOB named Name, as a view that ends where the HOB
// ends, so that no read runs past it whatever the data claims.
//   EFI_INVALID_PARAMETER: HobList is NULL.
//   EFI_NOT_FOUND: no such HOB.
[[nodiscard]] EFI_STATUS GetGuidHobBytes(const VOID *HobList, const EFI_GUID *Name, ByteView *Data);
