// The handles that carry a protocol, listed into a pool buffer: the two calls
// of MmLocateHandle (the size, then the list), for drivers that search the
// handles of a protocol they do not own.
#pragma once

#include "EfiStatus.h"
#include "MmSystemTable.h"
#include "base/PoolBuffer.h"

// *Handles receives the handles of Protocol (freed through Mmst with it) and
// *Count their number; on failure *Count is 0 and *Handles empty.
//   EFI_NOT_FOUND: no handle carries the protocol, or the list could not be read.
//   EFI_OUT_OF_RESOURCES: no pool for the list.
//   What the second MmLocateHandle returns when it fails.
[[nodiscard]] EFI_STATUS LocateHandleBuffer(const EFI_MM_SYSTEM_TABLE *Mmst,
                                            const EFI_GUID *Protocol, UINTN *Count,
                                            PoolBuffer *Handles);
