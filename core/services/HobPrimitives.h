// Building the core's HOB list: appending HOBs at its end, inside the free
// memory its handoff HOB describes. Only the core writes the list, and only
// during start-up; drivers later read the pool copy published as a
// configuration table.
#pragma once

#include "EfiGuid.h"
#include "Hob.h"
#include "base/HobList.h"

namespace Halvard {

// The core's HOB list: the address of its handoff HOB (the list's first HOB).
// Partition start-up points it at the heap once it has written the handoff
// HOB and the end-of-list HOB after it; NULL before that.
extern VOID *gHobList;

// Appends a HOB of Type and Length (rounded up to a multiple of 8) to gHobList
// and returns it, header written and body not cleared; a fresh end-of-list HOB
// follows it and the handoff HOB's free memory shrinks accordingly. NULL, with
// nothing changed, when there is no list, when the length is shorter than a
// HOB header or rounds past the largest HobLength, or when the free memory is
// smaller than the rounded length.
VOID *CreateHob(UINT16 Type, UINT16 Length);

// Appends a GUID-extension HOB named Name with room for DataLength bytes of
// data and returns the data (24 bytes into the HOB), not cleared. NULL when
// CreateHob fails or the HOB would be longer than a HobLength can say.
VOID *CreateGuidHob(const EFI_GUID *Name, UINTN DataLength);

// The walk every image uses: the first GUID-extension HOB named Name from
// Start on, or NULL at the end-of-list HOB.
using ::FindGuidHob;

// The core's own list (HobList is its handoff HOB) as a bounded view: up to
// and including the end-of-list HOB at the handoff HOB's EfiEndOfHobList.
// Empty when HobList is NULL, is no handoff HOB, or names an end before itself
// or past the address space.
ByteView OwnHobList(const VOID *HobList);

} // namespace Halvard
