// The boot-block swap component: a component outside this system that
// exchanges the boot block with its backup. No image here installs it, so the
// paths that need it stay inactive; a test may install one.
#pragma once

#include "BaseTypes.h"
#include "EfiGuid.h"
#include "EfiStatus.h"

namespace Ferrow {

inline constexpr EFI_GUID BOOT_BLOCK_SWAP_PROTOCOL_GUID = {
    0x67C4F112, 0x3385, 0x4E55, {0x9C, 0x5B, 0xC0, 0x5B, 0x71, 0x7C, 0x42, 0x28}};

struct BOOT_BLOCK_SWAP_PROTOCOL;

// The base addresses of the boot block and of its backup; the sizes are not used.
typedef EFI_STATUS (*BOOT_BLOCK_GET_SWAP_RANGES)(const BOOT_BLOCK_SWAP_PROTOCOL *This,
                                                 EFI_PHYSICAL_ADDRESS *BootBase, UINTN *BootSize,
                                                 EFI_PHYSICAL_ADDRESS *BackupBase,
                                                 UINTN *BackupSize);
// Whether the two ranges are exchanged now.
typedef EFI_STATUS (*BOOT_BLOCK_GET_SWAP_FLAG)(const BOOT_BLOCK_SWAP_PROTOCOL *This,
                                               BOOLEAN *Swapped);
// Exchanges (TRUE) or restores (FALSE) the ranges.
typedef EFI_STATUS (*BOOT_BLOCK_SET_SWAP_FLAG)(const BOOT_BLOCK_SWAP_PROTOCOL *This,
                                               BOOLEAN Swapped);

struct BOOT_BLOCK_SWAP_PROTOCOL {
  BOOT_BLOCK_GET_SWAP_RANGES GetSwapRanges;
  BOOT_BLOCK_GET_SWAP_FLAG GetSwapFlag;
  BOOT_BLOCK_SET_SWAP_FLAG SetSwapFlag;
};
static_assert(offsetof(BOOT_BLOCK_SWAP_PROTOCOL, GetSwapFlag) == 4);
static_assert(offsetof(BOOT_BLOCK_SWAP_PROTOCOL, SetSwapFlag) == 8);

} // namespace Ferrow
