// MM_FTW_PROTOCOL: fault-tolerant writes for the other MM drivers (the
// variable service rewrites its store through SafeWrite). A write either
// lands whole or, after a reset at any point, is finished or undone by the
// next start; the target never holds a mix.
//
// Every service takes This, the interface the driver installed, and returns
// EFI_STATUS. The interface stays usable by MM callers after the end of DXE.
#pragma once

#include "BaseTypes.h"
#include "EfiGuid.h"
#include "EfiStatus.h"

inline constexpr EFI_GUID MM_FTW_PROTOCOL_GUID = {
    0x3868FC3B, 0x7E45, 0x43A7, {0x90, 0x6C, 0x4B, 0xA4, 0x7D, 0xE1, 0x75, 0x4D}};

// The owner of the write sets that SafeWrite reserves for itself.
inline constexpr EFI_GUID FTW_DEFAULT_OWNER_GUID = {
    0x3AADE4EC, 0x63CC, 0x4A48, {0xA9, 0x28, 0x5A, 0x37, 0x4D, 0xD4, 0x63, 0xEB}};

struct MM_FTW_PROTOCOL;

// *MaxSize: the most bytes one write may cover (the spare area's length).
typedef EFI_STATUS (*MM_FTW_QUERY_MAX_WRITE_SIZE)(const MM_FTW_PROTOCOL *This, UINTN *MaxSize);
// Opens a write set of RecordCount records, each carrying PrivateSize bytes.
typedef EFI_STATUS (*MM_FTW_RESERVE_WRITES)(const MM_FTW_PROTOCOL *This, const EFI_GUID *OwnerId,
                                            UINTN PrivateSize, UINTN RecordCount);
// Writes Length bytes of Buffer at (Lba, Offset) of the FVB on FvbHandle, as
// the next record of the open set (or of a set of its own when none is open
// and PrivateData is NULL). PrivateData, when given, holds the set's
// PrivateSize bytes.
typedef EFI_STATUS (*MM_FTW_SAFE_WRITE)(const MM_FTW_PROTOCOL *This, EFI_LBA Lba, UINTN Offset,
                                        UINTN Length, const VOID *PrivateData, EFI_HANDLE FvbHandle,
                                        const VOID *Buffer);
// Finishes an interrupted write whose spare image is complete.
typedef EFI_STATUS (*MM_FTW_RESUME_WRITE)(const MM_FTW_PROTOCOL *This, EFI_HANDLE FvbHandle);
// Closes the open write set; its remaining records are never written.
typedef EFI_STATUS (*MM_FTW_ABANDON_WRITE)(const MM_FTW_PROTOCOL *This);
// Reports the last write of the open set: an interrupted one (*Complete FALSE)
// or the last one that finished. *PrivateSize is the room at PrivateData on
// entry and the set's PrivateSize on return.
typedef EFI_STATUS (*MM_FTW_QUERY_LAST_WRITE)(const MM_FTW_PROTOCOL *This, EFI_GUID *OwnerId,
                                              EFI_LBA *Lba, UINTN *Offset, UINTN *Length,
                                              UINTN *PrivateSize, VOID *PrivateData,
                                              BOOLEAN *Complete);

struct MM_FTW_PROTOCOL {
  MM_FTW_QUERY_MAX_WRITE_SIZE QueryMaxWriteSize;
  MM_FTW_RESERVE_WRITES ReserveWrites;
  MM_FTW_SAFE_WRITE SafeWrite;
  MM_FTW_RESUME_WRITE ResumeWrite;
  MM_FTW_ABANDON_WRITE AbandonWrite;
  MM_FTW_QUERY_LAST_WRITE QueryLastWrite;
};
static_assert(offsetof(MM_FTW_PROTOCOL, ReserveWrites) == 4);
static_assert(offsetof(MM_FTW_PROTOCOL, SafeWrite) == 8);
static_assert(offsetof(MM_FTW_PROTOCOL, ResumeWrite) == 12);
static_assert(offsetof(MM_FTW_PROTOCOL, AbandonWrite) == 16);
static_assert(offsetof(MM_FTW_PROTOCOL, QueryLastWrite) == 20);
static_assert(sizeof(MM_FTW_PROTOCOL) == 24);
