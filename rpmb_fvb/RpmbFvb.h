// The RPMB firmware volume block device: the 48 KiB RPMB store presented as one
// memory-mapped firmware volume, served from a mirror in partition memory.
//
// Every read is served from the mirror. Every write and erase goes to the
// secure OS first and reaches the mirror only once the secure OS accepted it,
// so after initialisation the mirror always equals the store. The variable and
// fault-tolerant write services read the mirror directly at MemBaseAddress;
// only this driver writes it.
#pragma once

#include "EfiStatus.h"
#include "FirmwareVolumeBlock.h"
#include "MmSystemTable.h"
#include "PiFirmwareVolume.h"
#include "RpmbStore.h"
#include "VariableStoreHeader.h"
#include "rpmb_fvb/format/NvStoreRecords.h"
#include "rpmb_fvb/format/NvVolumeFormat.h"

namespace Pellin {

inline constexpr UINT32 RPMB_FVB_SIGNATURE = 0x626D7072; // "rpmb"
static_assert(RPMB_FVB_SIGNATURE == FourCharacterSignature("rpmb"));

inline constexpr UINTN RPMB_MIRROR_PAGES = RPMB_STORE_SIZE / EFI_PAGE_SIZE;
static_assert(RPMB_MIRROR_PAGES == 12);

struct RPMB_FVB_INSTANCE;
typedef EFI_STATUS (*RPMB_FVB_INITIALIZE)(RPMB_FVB_INSTANCE *Instance);

struct RPMB_FVB_INSTANCE {
  UINT32 Signature;
  RPMB_FVB_INITIALIZE Initialize;
  BOOLEAN Initialized; // set once the mirror was loaded and validated; never cleared
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL FvbProtocol;
  // The variable and fault-tolerant write services read MemBaseAddress at a
  // fixed distance past the located interface: these three stay adjacent.
  EFI_HANDLE Handle;
  UINT64 MemBaseAddress;
  UINT16 BlockSize;
  UINT16 NumBlocks;
};
static_assert(offsetof(RPMB_FVB_INSTANCE, Initialize) == 4);
static_assert(offsetof(RPMB_FVB_INSTANCE, Initialized) == 8);
static_assert(offsetof(RPMB_FVB_INSTANCE, FvbProtocol) == 12);
static_assert(offsetof(RPMB_FVB_INSTANCE, Handle) ==
              offsetof(RPMB_FVB_INSTANCE, FvbProtocol) +
                  sizeof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL));
static_assert(offsetof(RPMB_FVB_INSTANCE, MemBaseAddress) -
                  offsetof(RPMB_FVB_INSTANCE, FvbProtocol) ==
              36);
static_assert(offsetof(RPMB_FVB_INSTANCE, BlockSize) == 56);
static_assert(offsetof(RPMB_FVB_INSTANCE, NumBlocks) == 58);

// Bytes of the store an instance presents: its blocks times their size.
inline UINT32 StoreSize(const RPMB_FVB_INSTANCE *Instance) {
  return static_cast<UINT32>(Instance->BlockSize) * Instance->NumBlocks;
}

// The driver's state: its MM system table, its one instance, and whether a
// format waits for the fault-tolerant write journal's restart.
extern EFI_MM_SYSTEM_TABLE *gMmst;
extern RPMB_FVB_INSTANCE gRpmbFvbInstance;
extern BOOLEAN FormatAwaitsJournal;

// The volume's format is the stateless library's.
using NvFormat::BuildNvHeaderImage;
using NvFormat::FindNvStoreRecords;
using NvFormat::RPMB_FVB_ATTRIBUTES;
using NvFormat::RPMB_NV_HEADER_IMAGE;
using NvFormat::RPMB_NV_HEADER_IMAGE_SIZE;

// Loads the mirror from the store on first use and checks that it holds a
// valid NV volume, its store marked ready and good. When it does not, a store
// that still holds records behind the headers has the 100 header bytes alone
// written again (the records are kept); any other is formatted. A store whose
// volume is not valid but whose fault-tolerant write journal is in force is
// kept for the journal's restart (OnJournalReady), or, when that has run
// already, is repaired or has only its NV region formatted: the journal may
// hold the one copy of the region.
//   EFI_SUCCESS: already initialised, or loaded (and repaired or formatted if
//   needed).
//   The load's status: the load failed; nothing was written to the store.
//   The erase's or header write's status: the format or repair failed part way.
//   EFI_OUT_OF_RESOURCES: no pool for the header image.
[[nodiscard]] EFI_STATUS RpmbFvbInitialize(RPMB_FVB_INSTANCE *Instance);

// Notified when the fault-tolerant write protocol is installed, that is once
// the journal's restart has run: a store kept for it whose volume is still not
// valid has its headers written again or its NV region formatted, as
// RpmbFvbInitialize decides. Always EFI_SUCCESS.
EFI_STATUS OnJournalReady(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);

// The protocol members.
EFI_STATUS RpmbFvbGetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                EFI_FVB_ATTRIBUTES_2 *Attributes);
EFI_STATUS RpmbFvbSetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                EFI_FVB_ATTRIBUTES_2 *Attributes);
EFI_STATUS RpmbFvbGetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                     EFI_PHYSICAL_ADDRESS *Address);
EFI_STATUS RpmbFvbGetBlockSize(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba,
                               UINTN *BlockSize, UINTN *NumberOfBlocks);
EFI_STATUS RpmbFvbRead(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba, UINTN Offset,
                       UINTN *NumBytes, UINT8 *Buffer);
EFI_STATUS RpmbFvbWrite(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba, UINTN Offset,
                        UINTN *NumBytes, UINT8 *Buffer);
EFI_STATUS RpmbFvbEraseBlocks(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, ...);

// The image entry: allocates the mirror, sets up the instance, loads the
// mirror (a failed load is retried by the next Read or Write) and installs the
// protocol on the instance's Handle.
//   EFI_INCOMPATIBLE_VERSION: the system table is too old; nothing was touched.
//   EFI_OUT_OF_RESOURCES: no pages for the mirror; nothing installed.
//   Otherwise the install's status.
EFI_STATUS RpmbFvbEntryPoint(EFI_HANDLE ImageHandle, EFI_MM_SYSTEM_TABLE *MmSystemTable);

} // namespace Pellin
