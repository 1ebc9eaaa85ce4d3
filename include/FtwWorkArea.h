// The fault-tolerant write journal as it lies on the device: the working area
// header, the write sets packed after it (a write header and its records) and
// their state flags.
//
// The journal is read back from the device, so every field here is untrusted
// when it is read: readers copy the records out and bound every position by
// the working area, whatever RecordCount and PrivateSize say. A flag is set
// when its bit is 0: an erased structure has every flag unset, and a flag is
// set on the device by a one-byte write that clears its bit.
//
// The RPMB driver reads the header too: a store whose journal is in force is
// never formatted before the journal had its chance to finish a write.
#pragma once

#include "BaseTypes.h"
#include "EfiGuid.h"

inline constexpr EFI_GUID FTW_WORK_AREA_SIGNATURE_GUID = {
    0x9E58292B, 0x7C68, 0x497D, {0xA0, 0xCE, 0x65, 0x00, 0xFD, 0x9F, 0x1B, 0x95}};

// AreaState of the working area header.
inline constexpr UINT8 AREA_STATE_VALID = 0x01;
inline constexpr UINT8 AREA_STATE_INVALID = 0x02;

// HeaderState of a write header.
inline constexpr UINT8 HDR_STATE_ALLOCATED = 0x01;
inline constexpr UINT8 HDR_STATE_RECORDS_READY = 0x02;
inline constexpr UINT8 HDR_STATE_COMPLETE = 0x04;

// RecordState of a write record.
inline constexpr UINT8 REC_STATE_BOOT_BLOCK = 0x01;
inline constexpr UINT8 REC_STATE_SPARE_DONE = 0x02;
inline constexpr UINT8 REC_STATE_TARGET_DONE = 0x04;

// TRUE when Flag is set in State (its bit cleared).
constexpr bool FtwFlagSet(UINT8 State, UINT8 Flag) {
  return (State & Flag) == 0;
}

struct FTW_WORK_AREA_HEADER {
  EFI_GUID Signature;
  UINT32 HeaderCrc; // over the header with HeaderCrc 0xFFFFFFFF and AreaState 0xFF
  UINT8 AreaState;
  UINT8 Reserved[3];
  UINT64 QueueSize; // working area length - 32
};
static_assert(offsetof(FTW_WORK_AREA_HEADER, HeaderCrc) == 16);
static_assert(offsetof(FTW_WORK_AREA_HEADER, AreaState) == 20);
static_assert(offsetof(FTW_WORK_AREA_HEADER, Reserved) == 21);
static_assert(offsetof(FTW_WORK_AREA_HEADER, QueueSize) == 24);
static_assert(sizeof(FTW_WORK_AREA_HEADER) == 32);

struct FTW_WRITE_HEADER {
  UINT8 HeaderState;
  UINT8 Reserved[3];
  EFI_GUID OwnerId;
  UINT8 Reserved2[4];
  UINT64 RecordCount; // high 32 bits written as 0
  UINT64 PrivateSize; // bytes after every record; high 32 bits written as 0
};
static_assert(offsetof(FTW_WRITE_HEADER, OwnerId) == 4);
static_assert(offsetof(FTW_WRITE_HEADER, Reserved2) == 20);
static_assert(offsetof(FTW_WRITE_HEADER, RecordCount) == 24);
static_assert(offsetof(FTW_WRITE_HEADER, PrivateSize) == 32);
static_assert(sizeof(FTW_WRITE_HEADER) == 40);

// Followed by PrivateSize bytes of the caller's private data.
struct FTW_WRITE_RECORD {
  UINT8 RecordState;
  UINT8 Reserved[7];
  EFI_LBA Lba;               // first target block
  UINT64 Offset;             // of the change from the start of block Lba; may exceed a block
  UINT64 Length;             // of the change
  INT64 SpareRelativeOffset; // target FVB base + Lba x block size - spare area base
};
static_assert(offsetof(FTW_WRITE_RECORD, Lba) == 8);
static_assert(offsetof(FTW_WRITE_RECORD, Offset) == 16);
static_assert(offsetof(FTW_WRITE_RECORD, Length) == 24);
static_assert(offsetof(FTW_WRITE_RECORD, SpareRelativeOffset) == 32);
static_assert(sizeof(FTW_WRITE_RECORD) == 40);

inline constexpr UINTN FTW_WORK_AREA_HEADER_SIZE = sizeof(FTW_WORK_AREA_HEADER);
inline constexpr UINTN FTW_WRITE_HEADER_SIZE = sizeof(FTW_WRITE_HEADER);
inline constexpr UINTN FTW_RECORD_SIZE = sizeof(FTW_WRITE_RECORD);

// The 32 bytes of the one working area header that counts as valid.
struct FTW_WORK_AREA_HEADER_IMAGE {
  UINT8 Bytes[FTW_WORK_AREA_HEADER_SIZE];
};

// One entry of the reflected CRC-32 table of polynomial 0xEDB88320.
constexpr UINT32 FtwCrc32TableEntry(UINT32 Index) {
  UINT32 Value = Index;
  for (int Bit = 0; Bit < 8; Bit++) {
    Value = (Value & 1) != 0 ? (Value >> 1) ^ 0xEDB88320u : Value >> 1;
  }
  return Value;
}

constexpr UINT32 FtwHeaderCrc32(const UINT8 *Bytes, UINTN Length) {
  UINT32 Crc = 0xFFFFFFFFu;
  for (UINTN Index = 0; Index < Length; Index++) {
    Crc = FtwCrc32TableEntry((Crc ^ Bytes[Index]) & 0xFF) ^ (Crc >> 8);
  }
  return Crc ^ 0xFFFFFFFFu;
}

// The header template for a working area of WorkAreaLength bytes: the
// signature and QueueSize over erased bytes, the CRC taken while HeaderCrc and
// AreaState still read 0xFF, then AREA_STATE_VALID set.
constexpr FTW_WORK_AREA_HEADER_IMAGE FtwWorkAreaHeaderTemplate(UINT64 WorkAreaLength) {
  FTW_WORK_AREA_HEADER_IMAGE Image = {};
  for (UINT8 &Byte : Image.Bytes) {
    Byte = 0xFF;
  }
  const EFI_GUID &Guid = FTW_WORK_AREA_SIGNATURE_GUID;
  for (UINTN Index = 0; Index < 4; Index++) {
    Image.Bytes[Index] = static_cast<UINT8>(Guid.Data1 >> (8 * Index));
  }
  for (UINTN Index = 0; Index < 2; Index++) {
    Image.Bytes[4 + Index] = static_cast<UINT8>(Guid.Data2 >> (8 * Index));
    Image.Bytes[6 + Index] = static_cast<UINT8>(Guid.Data3 >> (8 * Index));
  }
  for (UINTN Index = 0; Index < 8; Index++) {
    Image.Bytes[8 + Index] = Guid.Data4[Index];
  }
  const UINT64 QueueSize = WorkAreaLength - FTW_WORK_AREA_HEADER_SIZE;
  for (UINTN Index = 0; Index < 8; Index++) {
    Image.Bytes[offsetof(FTW_WORK_AREA_HEADER, QueueSize) + Index] =
        static_cast<UINT8>(QueueSize >> (8 * Index));
  }
  const UINT32 Crc = FtwHeaderCrc32(Image.Bytes, FTW_WORK_AREA_HEADER_SIZE);
  for (UINTN Index = 0; Index < 4; Index++) {
    Image.Bytes[offsetof(FTW_WORK_AREA_HEADER, HeaderCrc) + Index] =
        static_cast<UINT8>(Crc >> (8 * Index));
  }
  Image.Bytes[offsetof(FTW_WORK_AREA_HEADER, AreaState)] =
      static_cast<UINT8>(0xFF & ~AREA_STATE_VALID);
  return Image;
}

// The shipped working area is 0x4000 bytes.
static_assert(FtwWorkAreaHeaderTemplate(0x4000).Bytes[16] == 0x7E &&
              FtwWorkAreaHeaderTemplate(0x4000).Bytes[17] == 0x0A &&
              FtwWorkAreaHeaderTemplate(0x4000).Bytes[18] == 0x4F &&
              FtwWorkAreaHeaderTemplate(0x4000).Bytes[19] == 0xCC);
static_assert(FtwWorkAreaHeaderTemplate(0x4000).Bytes[20] == 0xFE);
