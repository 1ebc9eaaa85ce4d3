// Reading a HOB list: finding it through the MM configuration table, and the
// one walk over it, by type and by GUID.
//
// The walk follows HobLength from a HOB to the next, reads every header
// through a bounded view, and stops at the end-of-list HOB, at a HOB too short
// to step over and at the end of the view: a list the core built for itself
// ends where its handoff HOB says; the drivers' copy ends at its end-of-list
// HOB, and a walk of it never leaves the address space. A HOB is only taken
// for what it is when it is long enough to hold that record.
#pragma once

#include "EfiStatus.h"
#include "Hob.h"
#include "MmSystemTable.h"
#include "base/ByteView.h"

// The VendorTable of the first configuration-table entry named
// EFI_HOB_LIST_GUID, or NULL when there is none.
VOID *LookupHobList(const EFI_MM_SYSTEM_TABLE *Mmst);

// A list from Start on, whose size nobody told us: bounded by the end of the
// address space (and, in every walk, by its end-of-list HOB). Empty for NULL.
ByteView HobListFrom(const VOID *Start);

// The first HOB of Type at or after offset From of List whose HobLength holds
// at least MinimumLength bytes; shorter HOBs of the type are stepped over.
// Type EFI_HOB_TYPE_END_OF_HOB_LIST finds the end of the list (whatever length
// that HOB claims; its header must fit in List).
//   EFI_SUCCESS           *Offset is the HOB's offset in List
//   EFI_NOT_FOUND         the end-of-list HOB came first
//   EFI_VOLUME_CORRUPTED  a HOB too short to step over, or one reaching past List
[[nodiscard]] EFI_STATUS FindHob(const ByteView &List, UINTN From, UINT16 Type, UINTN MinimumLength,
                                 UINTN *Offset);

// The data of the first GUID-extension HOB named Name in List, as a view that
// ends where the HOB ends (HobLength - 24 bytes).
//   EFI_NOT_FOUND: no such HOB before the end of the list.
//   EFI_VOLUME_CORRUPTED: the walk met a HOB it cannot step over first.
[[nodiscard]] EFI_STATUS FindGuidHobData(const ByteView &List, const EFI_GUID *Name,
                                         ByteView *Data);

// The first GUID-extension HOB named Name, walking from Start; NULL at the end.
EFI_HOB_GUID_TYPE *FindGuidHob(const EFI_GUID *Name, const VOID *Start);

// The data of the first GUID HOB named Name (24 bytes into the HOB).
// EFI_INVALID_PARAMETER: HobList is NULL. EFI_NOT_FOUND: no such HOB.
[[nodiscard]] EFI_STATUS GetGuidHobData(const VOID *HobList, const EFI_GUID *Name, VOID **Data);
