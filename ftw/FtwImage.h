// Ferrow, the fault-tolerant write service: its one state record (where the
// two areas lie, and the in-memory copy of the working area that every
// operation rebuilds from the device first) and the image's globals.
//
// The working area on the device is the journal; the copy is only a cache of
// it, so its bytes are as untrusted as the device's and are read through a
// checked view (ftw/WorkAreaFormat.h). Only this driver writes the working and
// spare areas.
#pragma once

#include "EfiStatus.h"
#include "FirmwareVolumeBlock.h"
#include "FtwProtocol.h"
#include "FtwWorkArea.h"
#include "MmSystemTable.h"

namespace Ferrow {

inline constexpr UINTN FTW_DRIVER_SIGNATURE = 0x44575446; // "FTWD"
static_assert(FTW_DRIVER_SIGNATURE == FourCharacterSignature("FTWD"));

// Where the areas lie, from the NV base the RPMB FVB reports.
inline constexpr UINT64 FTW_WORK_AREA_NV_OFFSET = 0x4000;
inline constexpr UINT64 FTW_SPARE_AREA_NV_OFFSET = 0x8000;
inline constexpr UINTN FTW_WORK_AREA_LENGTH = 0x4000;
inline constexpr UINTN FTW_SPARE_AREA_LENGTH = 0x4000;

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

} // namespace Ferrow
