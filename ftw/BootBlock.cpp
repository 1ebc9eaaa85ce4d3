// Writes whose target is the boot block go through the boot-block swap
// component. Without it no FVB is the boot block's, and such a copy fails
// at once.

#include "ftw/BootBlock.h"

#include "base/PoolBuffer.h"
#include "ftw/BootBlockSwap.h"
#include "ftw/FvbLookup.h"
#include "ftw/SafeWrite.h"
#include "ftw/WorkAreaAccess.h"

namespace Ferrow {

namespace {

[[nodiscard]] EFI_STATUS LocateBootBlockSwap(BOOT_BLOCK_SWAP_PROTOCOL **Swap) {
  EFI_GUID Guid = BOOT_BLOCK_SWAP_PROTOCOL_GUID;
  VOID *Interface = nullptr;
  RETURN_IF_ERROR(gMmst->MmLocateProtocol(&Guid, nullptr, &Interface));
  *Swap = static_cast<BOOT_BLOCK_SWAP_PROTOCOL *>(Interface);
  return EFI_SUCCESS;
}

} // namespace

// Every failure on the way counts as "no": a missing swap component, a failed range or flag query,
// or a base address that no FVB holds.
bool IsBootBlockFvb(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb) {
  BOOT_BLOCK_SWAP_PROTOCOL *Swap = nullptr;
  EFI_PHYSICAL_ADDRESS BootBase = 0;
  EFI_PHYSICAL_ADDRESS BackupBase = 0;
  UINTN BootSize = 0;
  UINTN BackupSize = 0;
  BOOLEAN Swapped = FALSE;
  if (EFI_ERROR(LocateBootBlockSwap(&Swap)) ||
      EFI_ERROR(Swap->GetSwapRanges(Swap, &BootBase, &BootSize, &BackupBase, &BackupSize)) ||
      EFI_ERROR(Swap->GetSwapFlag(Swap, &Swapped))) {
    return false;
  }
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Found = nullptr;
  // While the ranges are exchanged, the lookup goes by the backup's base instead of the boot
  // block's.
  if (FindFvbByAddress(Swapped ? BackupBase : BootBase, &Found) == nullptr) {
    return false;
  }
  return Found == Fvb;
}

EFI_STATUS CopySpareToBootBlock(FTW_DRIVER_DATA *Device) {
  BOOT_BLOCK_SWAP_PROTOCOL *Swap = nullptr;
  RETURN_IF_ERROR(LocateBootBlockSwap(&Swap));
  PoolBuffer Buffer;
  RETURN_STATUS_IF_ERROR(PoolBuffer::Allocate(gMmst, Device->SpareLength, &Buffer),
                         EFI_OUT_OF_RESOURCES);
  BOOLEAN Swapped = FALSE;
  RETURN_STATUS_IF_ERROR(Swap->GetSwapFlag(Swap, &Swapped), EFI_ABORTED);
  if (Swapped) {
    // The new boot block waits in the backup range, right after the spare area.
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Backup = nullptr;
    if (FindFvbByAddress(Device->SpareBase + Device->SpareLength, &Backup) == nullptr) {
      return EFI_ABORTED;
    }
    RETURN_IF_ERROR(ReadBlocks(Backup, Device->SpareBlockSize, 0,
                               Device->SpareBlockCount * Device->SpareBlockSize,
                               Buffer.Get<UINT8>()));
  } else {
    RETURN_IF_ERROR(ReadBlocks(Device->SpareFvb, Device->SpareBlockSize, Device->SpareStartLba,
                               Device->SpareLength, Buffer.Get<UINT8>()));
    RETURN_IF_ERROR(Swap->SetSwapFlag(Swap, TRUE));
  }
  RETURN_STATUS_IF_ERROR(EraseSpare(Device), EFI_ABORTED);
  RETURN_IF_ERROR(WriteBlocks(Device->SpareFvb, Device->SpareBlockSize, Device->SpareStartLba,
                              Device->SpareLength, Buffer.Get<UINT8>()));
  Buffer.Reset();
  return Swap->SetSwapFlag(Swap, FALSE);
}

} // namespace Ferrow
