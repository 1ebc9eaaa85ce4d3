// Reading the HOB list the core publishes: finding the list through the MM
// configuration table, and GUID HOBs in it. The walk follows HobLength and
// stops at the end-of-list HOB, or at a HOB too short to step over.
#pragma once

#include "EfiStatus.h"
#include "Hob.h"
#include "MmSystemTable.h"

// The VendorTable of the first configuration-table entry named
// EFI_HOB_LIST_GUID, or NULL when there is none.
VOID *LookupHobList(const EFI_MM_SYSTEM_TABLE *Mmst);

// The first GUID-extension HOB named Name, walking from Start; NULL at the end.
EFI_HOB_GUID_TYPE *FindGuidHob(const EFI_GUID *Name, const VOID *Start);

// The data of the first GUID HOB named Name (24 bytes into the HOB).
// EFI_INVALID_PARAMETER: HobList is NULL. EFI_NOT_FOUND: no such HOB.
[[nodiscard]] EFI_STATUS GetGuidHobData(const VOID *HobList, const EFI_GUID *Name, VOID **Data);

// Bytes of data a GUID HOB carries after its 24-byte header.
inline UINTN GuidHobDataSize(const EFI_HOB_GUID_TYPE *Hob) {
  return Hob->Header.HobLength > sizeof(EFI_HOB_GUID_TYPE)
             ? Hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE)
             : 0;
}
