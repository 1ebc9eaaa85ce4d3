// The fault-tolerant write MMI: the message that follows the communicate
// header of a request whose HeaderGuid is MM_FTW_PROTOCOL_GUID. Offsets are
// from the start of the message, little endian, UINTN and EFI_STATUS 4 bytes.
// The message comes from the normal world: the handler reads each field once,
// out of the bytes, and checks every size against the message's own.
#pragma once

#include "BaseTypes.h"
#include "EfiGuid.h"

inline constexpr UINT32 FTW_FN_QUERY_MAX_WRITE_SIZE = 1;
inline constexpr UINT32 FTW_FN_RESERVE_WRITES = 2;
inline constexpr UINT32 FTW_FN_SAFE_WRITE = 3;
inline constexpr UINT32 FTW_FN_RESUME_WRITE = 4;
inline constexpr UINT32 FTW_FN_ABANDON_WRITE = 5;
inline constexpr UINT32 FTW_FN_QUERY_LAST_WRITE = 6;

struct FTW_MMI_HEADER {
  UINT32 FunctionCode; // in
  UINT32 Status;       // out: the service's EFI_STATUS
};
static_assert(sizeof(FTW_MMI_HEADER) == 8);
inline constexpr UINTN FTW_MMI_HEADER_SIZE = sizeof(FTW_MMI_HEADER);

// Code 1.
struct FTW_MMI_MAX_SIZE {
  FTW_MMI_HEADER Header;
  UINT32 MaxSize; // out
};
static_assert(offsetof(FTW_MMI_MAX_SIZE, MaxSize) == 8 && sizeof(FTW_MMI_MAX_SIZE) == 12);

// Code 2.
struct FTW_MMI_RESERVE {
  FTW_MMI_HEADER Header;
  EFI_GUID OwnerId;
  UINT32 PrivateSize;
  UINT32 RecordCount;
};
static_assert(offsetof(FTW_MMI_RESERVE, OwnerId) == 8);
static_assert(offsetof(FTW_MMI_RESERVE, PrivateSize) == 24);
static_assert(offsetof(FTW_MMI_RESERVE, RecordCount) == 28);
static_assert(sizeof(FTW_MMI_RESERVE) == 32);

// Code 3: Length bytes of data follow, then PrivateSize bytes of private data.
struct FTW_MMI_WRITE {
  FTW_MMI_HEADER Header;
  EFI_LBA Lba;
  UINT32 Offset;
  UINT32 PrivateSize;
  UINT64 FvbAddress;    // base address of the target FVB
  UINT32 FvbAttributes; // its attribute word, matched in full
  UINT32 Length;
};
static_assert(offsetof(FTW_MMI_WRITE, Lba) == 8);
static_assert(offsetof(FTW_MMI_WRITE, Offset) == 16);
static_assert(offsetof(FTW_MMI_WRITE, PrivateSize) == 20);
static_assert(offsetof(FTW_MMI_WRITE, FvbAddress) == 24);
static_assert(offsetof(FTW_MMI_WRITE, FvbAttributes) == 32);
static_assert(offsetof(FTW_MMI_WRITE, Length) == 36);
static_assert(sizeof(FTW_MMI_WRITE) == 40);

// Code 4.
struct FTW_MMI_RESUME {
  FTW_MMI_HEADER Header;
  UINT64 FvbAddress;
  UINT32 FvbAttributes;
  UINT32 Padding;
};
static_assert(offsetof(FTW_MMI_RESUME, FvbAddress) == 8);
static_assert(offsetof(FTW_MMI_RESUME, FvbAttributes) == 16);
static_assert(sizeof(FTW_MMI_RESUME) == 24);

// Code 6: PrivateSize bytes of private data follow at offset 45.
struct __attribute__((packed)) FTW_MMI_LAST_WRITE {
  FTW_MMI_HEADER Header;
  EFI_GUID OwnerId;   // out
  UINT64 Lba;         // out
  UINT32 Offset;      // out
  UINT32 Length;      // out
  UINT32 PrivateSize; // in: room for private data; out: the write set's PrivateSize
  BOOLEAN Complete;   // out
};
static_assert(offsetof(FTW_MMI_LAST_WRITE, OwnerId) == 8);
static_assert(offsetof(FTW_MMI_LAST_WRITE, Lba) == 24);
static_assert(offsetof(FTW_MMI_LAST_WRITE, Offset) == 32);
static_assert(offsetof(FTW_MMI_LAST_WRITE, Length) == 36);
static_assert(offsetof(FTW_MMI_LAST_WRITE, PrivateSize) == 40);
static_assert(offsetof(FTW_MMI_LAST_WRITE, Complete) == 44);
static_assert(sizeof(FTW_MMI_LAST_WRITE) == 45);
