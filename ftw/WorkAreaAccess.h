// Device access to the two areas: state bits, byte ranges that may span
// blocks, runs of whole blocks and erases. No call ever crosses a block
// boundary, and a device call that reports success but moves another count
// than asked counts as failed.
#pragma once

#include "EfiStatus.h"
#include "FirmwareVolumeBlock.h"
#include "ftw/FtwImage.h"

namespace Ferrow {

// Clears Bit in the state byte at (Lba, Offset) with a 1-byte read and a
// 1-byte write, even when the bit is already clear.
//   EFI_ABORTED: the read failed or moved no byte (or the block size is 0).
//   Otherwise the write's status; EFI_DEVICE_ERROR when it moved no byte.
[[nodiscard]] EFI_STATUS SetStateBit(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb,
                                     UINTN BlockSize, EFI_LBA Lba, UINTN Offset, UINT8 Bit);

// Move Length bytes at (Lba, Offset), which may span blocks, one device call
// per block and never across a block boundary.
//   EFI_ABORTED: a device call failed or moved another count than asked.
[[nodiscard]] EFI_STATUS ReadAreaBytes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb,
                                       UINTN BlockSize, EFI_LBA Lba, UINTN Offset, UINTN Length,
                                       UINT8 *Buffer);
[[nodiscard]] EFI_STATUS WriteAreaBytes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb,
                                        UINTN BlockSize, EFI_LBA Lba, UINTN Offset, UINTN Length,
                                        const UINT8 *Buffer);

// Move Length bytes of whole blocks from block Lba on: one call per block of
// min(BlockSize, remaining) bytes at offset 0.
//   The failing call's status; EFI_DEVICE_ERROR when it moved another count.
[[nodiscard]] EFI_STATUS ReadBlocks(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb, UINTN BlockSize,
                                    EFI_LBA Lba, UINTN Length, UINT8 *Buffer);
[[nodiscard]] EFI_STATUS WriteBlocks(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb,
                                     UINTN BlockSize, EFI_LBA Lba, UINTN Length,
                                     const UINT8 *Buffer);

// EraseBlocks(Lba, Count) and the terminator; the device's status.
[[nodiscard]] EFI_STATUS EraseBlockRange(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb,
                                         EFI_LBA Lba, UINTN Count);

// Sets Bit of the state byte at P (inside the copy) on the working area's
// device and, once that worked, in the copy.
//   The status of SetStateBit.
[[nodiscard]] EFI_STATUS SetWorkAreaStateBit(FTW_DRIVER_DATA *Device, UINT8 *P, UINT8 Bit);

} // namespace Ferrow
