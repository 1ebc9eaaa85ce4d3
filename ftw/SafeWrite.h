// Reserving write sets and writing through the spare area: the protocol's
// write members, the copy of a finished spare image over its target, and the
// spare area's backup around a write.
#pragma once

#include "EfiStatus.h"
#include "FirmwareVolumeBlock.h"
#include "FtwProtocol.h"
#include "base/PoolBuffer.h"
#include "ftw/FtwImage.h"

namespace Ferrow {

// The protocol members; statuses in FtwProtocol.h.
EFI_STATUS QueryMaxWriteSize(const MM_FTW_PROTOCOL *This, UINTN *MaxSize);
EFI_STATUS ReserveWrites(const MM_FTW_PROTOCOL *This, const EFI_GUID *OwnerId, UINTN PrivateSize,
                         UINTN RecordCount);
EFI_STATUS SafeWrite(const MM_FTW_PROTOCOL *This, EFI_LBA Lba, UINTN Offset, UINTN Length,
                     const VOID *PrivateData, EFI_HANDLE FvbHandle, const VOID *Buffer);

// SafeWrite for a caller whose PrivateData holds only PrivateDataSize bytes
// (the MMI): a write set whose PrivateSize is larger is refused with
// EFI_ACCESS_DENIED before anything is written.
[[nodiscard]] EFI_STATUS SafeWriteBounded(FTW_DRIVER_DATA *Device, EFI_LBA Lba, UINTN Offset,
                                          UINTN Length, const VOID *PrivateData,
                                          UINT64 PrivateDataSize, EFI_HANDLE FvbHandle,
                                          const VOID *Buffer);

// Copies the spare image of LastRecord over its target and marks the record
// (and, for the set's last record, the set) done.
//   EFI_ABORTED: the copy or a flag write failed.
[[nodiscard]] EFI_STATUS CompleteRecord(FTW_DRIVER_DATA *Device,
                                        const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb,
                                        UINTN BlockSize);
// Erases Blocks blocks from Lba of Fvb and writes the spare area's first
// Blocks blocks there.
//   EFI_ABORTED: no Fvb, more blocks than the spare area holds, or the erase
//   failed. EFI_OUT_OF_RESOURCES. A spare read's or block write's status.
[[nodiscard]] EFI_STATUS CopySpareToTarget(FTW_DRIVER_DATA *Device,
                                           const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb,
                                           EFI_LBA Lba, UINTN BlockSize, UINT64 Blocks);
[[nodiscard]] EFI_STATUS EraseSpare(FTW_DRIVER_DATA *Device);
// The spare area around a write: its contents read into a pool buffer
// (EFI_OUT_OF_RESOURCES, EFI_ABORTED), an image put in it from its first block
// on after an erase, and the contents put back (EFI_ABORTED).
[[nodiscard]] EFI_STATUS BackUpSpare(FTW_DRIVER_DATA *Device, PoolBuffer *Backup);
[[nodiscard]] EFI_STATUS StageInSpare(FTW_DRIVER_DATA *Device, const UINT8 *Image, UINTN Size);
[[nodiscard]] EFI_STATUS RestoreSpare(FTW_DRIVER_DATA *Device, const PoolBuffer &Backup);
bool IsInWorkBlocks(const FTW_DRIVER_DATA *Device, const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb,
                    EFI_LBA Lba);

// The driver instance behind This, or NULL when This is not its interface.
FTW_DRIVER_DATA *DeviceOf(const MM_FTW_PROTOCOL *This);

} // namespace Ferrow
