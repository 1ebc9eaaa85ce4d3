// The records of a variable store: the header every record starts with, in
// its authenticated (60 bytes) and plain (32 bytes) forms, the record states
// and the alignment rule. The store's own header is VariableStoreHeader.h; its
// Signature says which record form the store holds.
//
// A record is its header, then the UTF-16 name (NameSize bytes, terminator
// included), then the data (DataSize bytes), with no padding between them; the
// next record starts at the next multiple of 4. Everything after the last
// record is 0xFF. A state only ever loses bits, one byte write at a time:
//   0xFF (header being written) -> 0x7F header valid -> 0x3F added
//   0x3F -> 0x3E in transition (being replaced) -> 0x3C deleted
//   0x3F -> 0x3D deleted
// Records are read back from the RPMB and from HOBs, so readers copy fields
// out of bounded views; these structures give the layout, not a way to cast
// into a store. They are packed: a record is only 4-byte aligned.
#pragma once

#include "BaseTypes.h"
#include "EfiGuid.h"
#include "EfiTime.h"
#include "VariableStoreHeader.h"

inline constexpr UINT16 VAR_RECORD_MARKER = 0x55AA; // bytes 0xAA, 0x55

inline constexpr UINT8 VAR_STATE_ERASED = 0xFF;
inline constexpr UINT8 VAR_STATE_HEADER_VALID = 0x7F;
inline constexpr UINT8 VAR_STATE_ADDED = 0x3F;
inline constexpr UINT8 VAR_STATE_IN_TRANSITION_MASK = 0xFE;
inline constexpr UINT8 VAR_STATE_DELETED_MASK = 0xFD;
inline constexpr UINT8 VAR_STATE_IN_TRANSITION = VAR_STATE_ADDED & VAR_STATE_IN_TRANSITION_MASK;
static_assert(VAR_STATE_IN_TRANSITION == 0x3E);
static_assert((VAR_STATE_ADDED & VAR_STATE_DELETED_MASK) == 0x3D);
static_assert((VAR_STATE_IN_TRANSITION & VAR_STATE_DELETED_MASK) == 0x3C);

// Rounds a store offset (or a size) up to the alignment of record headers.
constexpr UINT32 HEADER_ALIGN(UINT32 Value) {
  return (Value + 3u) & ~3u;
}

#pragma pack(push, 1)

struct VARIABLE_RECORD_HEADER {
  UINT16 Marker;
  UINT8 State;
  UINT8 Reserved;
  UINT32 Attributes;
  UINT32 NameSize;
  UINT32 DataSize;
  EFI_GUID VendorGuid;
};

struct AUTH_VARIABLE_RECORD_HEADER {
  UINT16 Marker;
  UINT8 State;
  UINT8 Reserved;
  UINT32 Attributes;
  UINT64 MonotonicCount;
  EFI_TIME TimeStamp;
  UINT32 KeyIndex;
  UINT32 NameSize;
  UINT32 DataSize;
  EFI_GUID VendorGuid;
};

#pragma pack(pop)

static_assert(sizeof(VARIABLE_RECORD_HEADER) == 32);
static_assert(offsetof(VARIABLE_RECORD_HEADER, State) == 2);
static_assert(offsetof(VARIABLE_RECORD_HEADER, Reserved) == 3);
static_assert(offsetof(VARIABLE_RECORD_HEADER, Attributes) == 4);
static_assert(offsetof(VARIABLE_RECORD_HEADER, NameSize) == 8);
static_assert(offsetof(VARIABLE_RECORD_HEADER, DataSize) == 12);
static_assert(offsetof(VARIABLE_RECORD_HEADER, VendorGuid) == 16);

static_assert(sizeof(AUTH_VARIABLE_RECORD_HEADER) == 60);
static_assert(offsetof(AUTH_VARIABLE_RECORD_HEADER, State) == 2);
static_assert(offsetof(AUTH_VARIABLE_RECORD_HEADER, Reserved) == 3);
static_assert(offsetof(AUTH_VARIABLE_RECORD_HEADER, Attributes) == 4);
static_assert(offsetof(AUTH_VARIABLE_RECORD_HEADER, MonotonicCount) == 8);
static_assert(offsetof(AUTH_VARIABLE_RECORD_HEADER, TimeStamp) == 16);
static_assert(offsetof(AUTH_VARIABLE_RECORD_HEADER, KeyIndex) == 32);
static_assert(offsetof(AUTH_VARIABLE_RECORD_HEADER, NameSize) == 36);
static_assert(offsetof(AUTH_VARIABLE_RECORD_HEADER, DataSize) == 40);
static_assert(offsetof(AUTH_VARIABLE_RECORD_HEADER, VendorGuid) == 44);

// Where State lies in either header form: the one byte each state change writes.
inline constexpr UINTN VAR_RECORD_STATE_OFFSET = offsetof(VARIABLE_RECORD_HEADER, State);
static_assert(VAR_RECORD_STATE_OFFSET == offsetof(AUTH_VARIABLE_RECORD_HEADER, State));

// The first record of a store starts right after its header.
inline constexpr UINT32 VARIABLE_FIRST_RECORD_OFFSET = HEADER_ALIGN(sizeof(VAR_STORE_HEADER));
static_assert(VARIABLE_FIRST_RECORD_OFFSET == 28);
