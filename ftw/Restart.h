// After a write was interrupted: finishing it from its spare image, giving it
// up, reporting it, and the start-up recovery that does whichever a reset
// left to do.
#pragma once

#include "EfiStatus.h"
#include "FtwProtocol.h"
#include "ftw/FtwImage.h"

namespace Ferrow {

// The protocol members; statuses in FtwProtocol.h.
EFI_STATUS ResumeWrite(const MM_FTW_PROTOCOL *This, EFI_HANDLE FvbHandle);
EFI_STATUS AbandonWrite(const MM_FTW_PROTOCOL *This);
EFI_STATUS QueryLastWrite(const MM_FTW_PROTOCOL *This, EFI_GUID *OwnerId, EFI_LBA *Lba,
                          UINTN *Offset, UINTN *Length, UINTN *PrivateSize, VOID *PrivateData,
                          BOOLEAN *Complete);

// Finishes or closes what a reset interrupted. Run once at start-up, after
// the geometry is set; no step's status stops it.
void RecoverAtStart(FTW_DRIVER_DATA *Device);

} // namespace Ferrow
