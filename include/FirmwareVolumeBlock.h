// EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL: block access to a firmware volume, as the
// RPMB driver presents its store to the variable and fault-tolerant write
// services. The member order is fixed: clients find data placed right after
// the interface by counting its eight pointer-sized members.
#pragma once

#include "BaseTypes.h"
#include "EfiGuid.h"
#include "EfiStatus.h"
#include "PiFirmwareVolume.h" // EFI_FVB_ATTRIBUTES_2 and its bits

// Ends the (Lba, NumBlocks) list of EraseBlocks in place of an Lba.
inline constexpr EFI_LBA EFI_LBA_LIST_TERMINATOR = 0xFFFFFFFFFFFFFFFFull;

struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL;

typedef EFI_STATUS (*EFI_FVB_GET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                             EFI_FVB_ATTRIBUTES_2 *Attributes);
typedef EFI_STATUS (*EFI_FVB_SET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                             EFI_FVB_ATTRIBUTES_2 *Attributes);
typedef EFI_STATUS (*EFI_FVB_GET_PHYSICAL_ADDRESS)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                                   EFI_PHYSICAL_ADDRESS *Address);
typedef EFI_STATUS (*EFI_FVB_GET_BLOCK_SIZE)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                             EFI_LBA Lba, UINTN *BlockSize, UINTN *NumberOfBlocks);
typedef EFI_STATUS (*EFI_FVB_READ)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba,
                                   UINTN Offset, UINTN *NumBytes, UINT8 *Buffer);
typedef EFI_STATUS (*EFI_FVB_WRITE)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba,
                                    UINTN Offset, UINTN *NumBytes, UINT8 *Buffer);
// The list after This: pairs of (EFI_LBA Lba, UINTN NumBlocks), ended by
// EFI_LBA_LIST_TERMINATOR. Callers pass each Lba as a 64-bit value.
typedef EFI_STATUS (*EFI_FVB_ERASE_BLOCKS)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, ...);

struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL {
  EFI_FVB_GET_ATTRIBUTES GetAttributes;
  EFI_FVB_SET_ATTRIBUTES SetAttributes;
  EFI_FVB_GET_PHYSICAL_ADDRESS GetPhysicalAddress;
  EFI_FVB_GET_BLOCK_SIZE GetBlockSize;
  EFI_FVB_READ Read;
  EFI_FVB_WRITE Write;
  EFI_FVB_ERASE_BLOCKS EraseBlocks;
  EFI_HANDLE ParentHandle;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL) == 32);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL, GetBlockSize) == 12);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL, EraseBlocks) == 24);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL, ParentHandle) == 28);

// The MM instance of the protocol: the RPMB-backed NV store.
inline constexpr EFI_GUID MM_FVB_PROTOCOL_GUID = {
    0xD326D041, 0xBD31, 0x4C01, {0xB5, 0xA8, 0x62, 0x8B, 0xE8, 0x7F, 0x06, 0x53}};

// The RPMB FVB keeps its mirror's address (a UINT64 MemBaseAddress) right
// after the interface's eight members and its handle; the variable and
// fault-tolerant write services read it there.
inline constexpr UINTN FVB_MEM_BASE_ADDRESS_OFFSET =
    sizeof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL) + sizeof(EFI_HANDLE);
static_assert(FVB_MEM_BASE_ADDRESS_OFFSET == 36);
