// Ferrow, the fault-tolerant write service: its one state record, the
// in-memory copy of the working area that every operation rebuilds from the
// device first, and the operations behind the protocol and the MMI.
//
// The working area on the device is the journal; the copy is only a cache of
// it, so its bytes are as untrusted as the device's. Every walk over the copy
// is bounded by WorkAreaSize whatever the records claim, sizes and positions
// are computed in 64 bits with checked arithmetic, and structures are copied
// out of the copy rather than cast into it (write sets are packed at any byte
// position). Only this driver writes the working and spare areas.
#pragma once

#include "EfiStatus.h"
#include "FirmwareVolumeBlock.h"
#include "FtwProtocol.h"
#include "FtwWorkArea.h"
#include "MmSystemTable.h"
#include "base/PoolBuffer.h"

namespace Ferrow {

inline constexpr UINTN FTW_DRIVER_SIGNATURE = 0x44575446; // "FTWD"
static_assert(FTW_DRIVER_SIGNATURE == FourCharacterSignature("FTWD"));

// Where the areas lie, from the NV base the RPMB FVB reports.
inline constexpr UINT64 FTW_WORK_AREA_NV_OFFSET = 0x4000;
inline constexpr UINT64 FTW_SPARE_AREA_NV_OFFSET = 0x8000;
inline constexpr UINTN FTW_WORK_AREA_LENGTH = 0x4000;
inline constexpr UINTN FTW_SPARE_AREA_LENGTH = 0x4000;

// A write header and one record without private data: the least room a
// refresh leaves behind the last header before it compacts the area.
inline constexpr UINTN FTW_MIN_FREE_SPACE = FTW_WRITE_HEADER_SIZE + FTW_RECORD_SIZE;
static_assert(FTW_MIN_FREE_SPACE == 80);

inline constexpr EFI_LBA FTW_LBA_NOT_FOUND = 0xFFFFFFFFFFFFFFFFull;

struct FTW_DRIVER_DATA {
  UINTN Signature;
  EFI_HANDLE Handle;
  MM_FTW_PROTOCOL Protocol;
  EFI_PHYSICAL_ADDRESS WorkAreaBase;
  EFI_PHYSICAL_ADDRESS SpareBase;
  UINTN WorkAreaLength;
  UINTN WorkAreaBlockCount;
  UINTN WorkBlockSize;
  UINTN SpareLength;
  UINTN SpareBlockCount;
  UINTN SpareBlockSize;
  UINT8 *WorkHeader; // the copy's first byte
  UINT8 *LastHeader; // the first write header that is not complete, or NULL
  UINT8 *LastRecord; // its first record not yet done, or NULL (none, or no record)
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *WorkFvb;
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *SpareFvb;
  EFI_LBA SpareStartLba;
  EFI_LBA WorkBlockStartLba;
  UINTN WorkBlockCount;
  EFI_LBA WorkAreaLba;
  UINTN WorkAreaOffset;
  UINTN WorkAreaSize;
  EFI_LBA WorkAreaLbaInSpare;
  UINTN WorkAreaOffsetInSpare;
  UINT8 *WorkAreaCopy; // WorkAreaSize bytes, right after this record
};
static_assert(offsetof(FTW_DRIVER_DATA, Handle) == 4);
static_assert(offsetof(FTW_DRIVER_DATA, Protocol) == 8);
static_assert(offsetof(FTW_DRIVER_DATA, WorkAreaBase) == 32);
static_assert(offsetof(FTW_DRIVER_DATA, SpareBase) == 40);
static_assert(offsetof(FTW_DRIVER_DATA, WorkAreaLength) == 48);
static_assert(offsetof(FTW_DRIVER_DATA, SpareBlockSize) == 68);
static_assert(offsetof(FTW_DRIVER_DATA, WorkHeader) == 72);
static_assert(offsetof(FTW_DRIVER_DATA, SpareFvb) == 88);
static_assert(offsetof(FTW_DRIVER_DATA, SpareStartLba) == 96);
static_assert(offsetof(FTW_DRIVER_DATA, WorkBlockStartLba) == 104);
static_assert(offsetof(FTW_DRIVER_DATA, WorkBlockCount) == 112);
static_assert(offsetof(FTW_DRIVER_DATA, WorkAreaLba) == 120);
static_assert(offsetof(FTW_DRIVER_DATA, WorkAreaOffset) == 128);
static_assert(offsetof(FTW_DRIVER_DATA, WorkAreaLbaInSpare) == 136);
static_assert(offsetof(FTW_DRIVER_DATA, WorkAreaOffsetInSpare) == 144);
static_assert(offsetof(FTW_DRIVER_DATA, WorkAreaCopy) == 148);
static_assert(sizeof(FTW_DRIVER_DATA) == 152);

// The image's state: its MM system table and HOB list (kept by the
// prologue), its one driver instance and the end-of-DXE lock of the MMI.
extern EFI_MM_SYSTEM_TABLE *gMmst;
extern VOID *gHobList;
extern FTW_DRIVER_DATA *gFtwDevice;
extern UINT8 EndOfDxeSeen;

// The one working area header that counts as valid. The area's length is
// fixed, so the header is known when the image is built.
inline constexpr FTW_WORK_AREA_HEADER_IMAGE WORK_AREA_HEADER_TEMPLATE =
    FtwWorkAreaHeaderTemplate(FTW_WORK_AREA_LENGTH);

//
// Sizes and positions.
//

// 40 + RecordCount x (40 + PrivateSize), from the fields' low words, in 64
// bits; a size that does not fit saturates at the largest value, which no area
// holds.
UINT64 WriteSetSize(UINT64 RecordCount, UINT64 PrivateSize);
// Bytes a write set with this header occupies.
UINT64 WriteSetSizeOf(const FTW_WRITE_HEADER &Header);
// Length / BlockSize, rounded up. BlockSize is a power of two.
UINT64 BlocksSpanned(UINT64 Length, UINTN BlockSize);

// Copies of the structures at a position of the working area copy. A write
// header's RecordCount and PrivateSize come back as their low words: the high
// words are written as 0, and a device that holds others there must not make
// one reader walk a set that another sizes differently.
FTW_WRITE_HEADER ReadWriteHeader(const UINT8 *At);
FTW_WRITE_RECORD ReadWriteRecord(const UINT8 *At);

// Offset of P from the start of the working area copy.
UINTN AreaOffsetOf(const FTW_DRIVER_DATA *Device, const UINT8 *P);
bool IsFirstRecord(const UINT8 *Header, const UINT8 *Record);
bool IsLastRecord(const UINT8 *Header, const UINT8 *Record);

//
// The working area (WorkArea*.cpp).
//

// Clears Bit in the state byte at (Lba, Offset) with a 1-byte read and a
// 1-byte write, even when the bit is already clear.
//   EFI_ABORTED: the read failed (or the block size is 0).
//   Otherwise the write's status.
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

// The first write header whose set is not complete, walking from offset 32 of
// the copy (an erased header is the first free place). A walk that would
// leave the area, or meet an open write set that does not fit in it, counts
// as a full area: *Header is then the last header examined (NULL when not even
// the first fits) and the result is EFI_ABORTED.
[[nodiscard]] EFI_STATUS FindLastHeader(UINT8 *WorkHeader, UINTN WorkAreaSize, UINT8 **Header);

// The first record of Header whose target is not yet done, or its last record
// when all are done; NULL for a set without records. The walk is bounded by
// the area.
//   EFI_ABORTED: Header is NULL, or a record would leave the area.
[[nodiscard]] EFI_STATUS FindLastRecord(UINT8 *WorkArea, UINTN WorkAreaSize, UINT8 *Header,
                                        UINT8 **Record);

// TRUE when the 32 bytes at Header are the template.
BOOLEAN IsWorkAreaValid(const UINT8 *Header);

// Reads the working area into the copy and finds the last header and record,
// compacting the area first when it has no room left.
//   EFI_ABORTED: a read, the compaction or a search after it failed.
[[nodiscard]] EFI_STATUS RefreshWorkArea(FTW_DRIVER_DATA *Device);

//
// Reclaim (Reclaim.cpp).
//

// Rewrites the work blocks with a working area that holds only the header and,
// with PreserveLast, the open write set. The copy shows the compacted area
// from the moment it was built, whatever the outcome.
//   EFI_OUT_OF_RESOURCES: no pool for the image or the spare backup.
//   EFI_ABORTED: a device step failed.
//   Otherwise the status of CopySpareToWorkBlocks.
[[nodiscard]] EFI_STATUS ReclaimWorkArea(FTW_DRIVER_DATA *Device, BOOLEAN PreserveLast);

// Replaces the work blocks by the spare area's image, ending with the
// template as the header.
//   EFI_OUT_OF_RESOURCES, a spare read's or a block write's status,
//   EFI_ABORTED: a flag write or the erase failed.
[[nodiscard]] EFI_STATUS CopySpareToWorkBlocks(FTW_DRIVER_DATA *Device);

//
// Writes (SafeWrite.cpp, BootBlock.cpp).
//

// The protocol members; statuses in FtwProtocol.h and the Failure handling
// of each below.
EFI_STATUS QueryMaxWriteSize(const MM_FTW_PROTOCOL *This, UINTN *MaxSize);
EFI_STATUS ReserveWrites(const MM_FTW_PROTOCOL *This, const EFI_GUID *OwnerId, UINTN PrivateSize,
                         UINTN RecordCount);
EFI_STATUS SafeWrite(const MM_FTW_PROTOCOL *This, EFI_LBA Lba, UINTN Offset, UINTN Length,
                     const VOID *PrivateData, EFI_HANDLE FvbHandle, const VOID *Buffer);
EFI_STATUS ResumeWrite(const MM_FTW_PROTOCOL *This, EFI_HANDLE FvbHandle);
EFI_STATUS AbandonWrite(const MM_FTW_PROTOCOL *This);
EFI_STATUS QueryLastWrite(const MM_FTW_PROTOCOL *This, EFI_GUID *OwnerId, EFI_LBA *Lba,
                          UINTN *Offset, UINTN *Length, UINTN *PrivateSize, VOID *PrivateData,
                          BOOLEAN *Complete);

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
bool IsBootBlockFvb(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb);
// Without the boot-block swap protocol: its locate status.
[[nodiscard]] EFI_STATUS CopySpareToBootBlock(FTW_DRIVER_DATA *Device);

// The driver instance behind This, or NULL when This is not its interface.
FTW_DRIVER_DATA *DeviceOf(const MM_FTW_PROTOCOL *This);

//
// Restart (Restart.cpp).
//

// Finishes or closes what a reset interrupted. Run once at start-up, after
// the geometry is set; no step's status stops it.
void RecoverAtStart(FTW_DRIVER_DATA *Device);

//
// FVB lookup (FvbLookup.cpp).
//

// The handles that carry the MM FVB protocol, in a pool buffer.
//   EFI_NOT_FOUND: the size query failed; EFI_OUT_OF_RESOURCES;
//   the second query's status (nothing is then returned).
[[nodiscard]] EFI_STATUS ListFvbHandles(UINTN *Count, PoolBuffer *Handles);
// Where an FVB lies and its blocks (uniform, as reported for LBA 0).
struct FVB_GEOMETRY {
  EFI_PHYSICAL_ADDRESS Base;
  UINTN BlockSize;
  UINTN Count;
};
// EFI_ABORTED: GetPhysicalAddress or GetBlockSize failed, or the block size is
// not a power of two (no area can be addressed in such blocks).
[[nodiscard]] EFI_STATUS GetFvbGeometry(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb,
                                        FVB_GEOMETRY *Geometry);
// The FVB interface on Handle.
[[nodiscard]] EFI_STATUS FvbOfHandle(EFI_HANDLE Handle, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL **Fvb);
// The handle of the FVB whose blocks hold Address, or NULL.
EFI_HANDLE FindFvbByAddress(EFI_PHYSICAL_ADDRESS Address,
                            EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL **Fvb);
// The handle of the FVB whose base address is Address and whose attribute
// word is Attributes. EFI_ABORTED when there is none.
[[nodiscard]] EFI_STATUS FindFvbByAddressAndAttributes(EFI_PHYSICAL_ADDRESS Address,
                                                       EFI_FVB_ATTRIBUTES_2 Attributes,
                                                       EFI_HANDLE *Handle);

//
// Start-up and the MMI (FtwEntryPoint.cpp, FtwMmiHandler.cpp).
//

// The image entry.
//   EFI_INCOMPATIBLE_VERSION: the system table is too old; nothing registered.
//   EFI_NOT_FOUND: no MM FVB interface to take the NV base from.
//   EFI_OUT_OF_RESOURCES: no pool for the driver data.
EFI_STATUS FtwEntryPoint(EFI_HANDLE ImageHandle, EFI_MM_SYSTEM_TABLE *MmSystemTable);
// Brings the driver up once the FVBs that hold its areas are installed.
//   EFI_SUCCESS: up, now or before. EFI_NOT_FOUND: not yet.
EFI_STATUS OnFvbInstalled(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
EFI_STATUS OnEndOfDxe(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
//   EFI_NOT_FOUND: the areas are not (yet) on installed FVBs, or not usable.
[[nodiscard]] EFI_STATUS InitializeFtw(FTW_DRIVER_DATA *Device);
// Chooses the FVBs of the two areas and fills in their geometry. A spare area
// that is not a whole number of its FVB's blocks is a configuration that can
// never work: the driver stops there for good and never returns.
//   EFI_NOT_FOUND: no handle list, an area on no FVB, or an area that is not
//   block aligned, spans blocks, or runs past its FVB.
[[nodiscard]] EFI_STATUS LocateFtwFvbs(FTW_DRIVER_DATA *Device);
// Always EFI_SUCCESS; the service's status travels in the message.
EFI_STATUS FtwMmiHandler(EFI_HANDLE DispatchHandle, const VOID *Context, VOID *CommBuffer,
                         UINTN *CommBufferSize);

// Stops the driver for good in a pause loop.
[[noreturn]] void HaltForGood();

} // namespace Ferrow
