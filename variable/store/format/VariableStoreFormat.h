// Reading variable stores: classification of a store header, the record area
// of a store, and the walk over its records. Partition code without state,
// linked by the variable service and by the normal world's runtime cache, so
// that both read a store by the same rules. It only reads: the positions it
// gives are where the records lie, and whoever owns the store writes there.
//
// Stores are read back from the RPMB and handed over in HOBs, so nothing in
// them is trusted: each record header is copied out of a view that ends at the
// record area's end, and a record counts only when it lies wholly inside that
// area. Every walk therefore stops at the area's end whatever the bytes say.
// Offsets are counted from the store's start, which is 4-byte aligned for
// every store the service keeps, so aligning an offset aligns the address.
#pragma once

#include "EfiStatus.h"
#include "EfiTime.h"
#include "VariableRecord.h"
#include "VariableStoreHeader.h"
#include "base/ByteView.h"

namespace StoreFormat {

enum VARIABLE_STORE_STATUS : UINT32 {
  STORE_STATUS_VALID = 0,   // either signature, Format ready, State good
  STORE_STATUS_RAW = 1,     // erased: signature, size, format and state all 0xFF
  STORE_STATUS_INVALID = 2, // anything else, or fewer than 28 bytes
};

// Classifies the store header at the start of Store.
VARIABLE_STORE_STATUS ClassifyStore(const ByteView &Store);

inline constexpr UINT32 RecordHeaderSize(BOOLEAN AuthFormat) {
  return AuthFormat ? sizeof(AUTH_VARIABLE_RECORD_HEADER) : sizeof(VARIABLE_RECORD_HEADER);
}

// The record area of a store: from its first record to HEADER_ALIGN(Size) of
// its header, never past the Capacity bytes that the store really has. Empty
// (Start == End) when the header does not fit or its Size is below 28.
struct VARIABLE_STORE_AREA {
  const UINT8 *Start;
  const UINT8 *End;
};
VARIABLE_STORE_AREA StoreArea(const VOID *Store, UINTN Capacity);

// One record as a walk sees it: the header copied out of the store, its sizes
// read as 0 when the header is unfinished (State 0xFF, or NameSize, DataSize
// or Attributes all ones), and the positions of its parts.
struct VARIABLE_RECORD {
  const UINT8 *Header;
  UINT8 State;
  UINT32 Attributes;
  UINT32 NameSize;
  UINT32 DataSize;
  EFI_GUID VendorGuid;
  // Authenticated records only; 0 and all zero in plain ones.
  UINT64 MonotonicCount;
  EFI_TIME TimeStamp;
  UINT32 KeyIndex;
  const UINT8 *Name;
  const UINT8 *Data;
  const UINT8 *Next; // where the next record starts
};

// TRUE when Position holds a valid record: not NULL, before End, the marker
// 0x55AA, and header, name and data all before End. Record receives it.
[[nodiscard]] bool ReadRecord(const UINT8 *Position, const UINT8 *End, BOOLEAN AuthFormat,
                              VARIABLE_RECORD *Record);

// TRUE when a record ReadRecord gave passes the checks a walk keeps it by: a
// finished record (live or deleted, in transition or not) has defined
// attributes and a name that ends in a 0 character; an unfinished one (0xFF,
// 0x7F, or sizes read as 0) is kept as it is. Any other state fails.
[[nodiscard]] bool IsFinished(const VARIABLE_RECORD &Record);
[[nodiscard]] bool IsWellFormed(const VARIABLE_RECORD &Record);

// Where the walk goes on after Position, which holds no record that passes
// those checks while bytes after it are not erased: the first 4-byte aligned
// position after Position whose record is finished and well formed and from
// which the chain of records reaches the erased end of the area. NULL when
// there is none (the records end at Position).
const UINT8 *Resynchronise(const UINT8 *Position, const UINT8 *End, BOOLEAN AuthFormat);

// The next record of a walk at or after Position, salvaging past damaged
// bytes. FALSE at the end of the records. Damaged is set when bytes were
// passed over.
[[nodiscard]] bool NextRecord(const UINT8 *Position, const UINT8 *End, BOOLEAN AuthFormat,
                              VARIABLE_RECORD *Record, bool *Damaged = nullptr);

// The first position after Start that holds no record and from which no
// record is salvaged: where a walk stops and the next record would be
// appended.
const UINT8 *EndOfRecords(const UINT8 *Start, const UINT8 *End, BOOLEAN AuthFormat);

// TRUE when a walk over the area passes over damaged bytes to reach records.
bool HasDamagedRecords(VARIABLE_STORE_AREA Area, BOOLEAN AuthFormat);

// A stretch of bytes that the walk of an area passes over and stage two's
// compaction drops: bytes before a salvaged record, or bytes left after the
// last record that are not erased. Bytes after an unfinished last record are
// no stretch: that is an append cut short, whose name and data they are.
struct DAMAGED_STRETCH {
  const UINT8 *Start;
  const UINT8 *End; // past the last byte that is not erased
};

// The first damaged stretch at or after Position, a record boundary of the
// area that ends at End. FALSE when there is none; the next one is searched
// for from Stretch->End.
[[nodiscard]] bool NextDamagedStretch(const UINT8 *Position, const UINT8 *End, BOOLEAN AuthFormat,
                                      DAMAGED_STRETCH *Stretch);

// TRUE when Stretch still holds, readable, a record header's vendor GUID Guid
// followed at once by the name Name with its terminator (NameSize bytes), as
// both header forms lay out the end of a header and the name after it.
[[nodiscard]] bool HoldsRecordName(const DAMAGED_STRETCH &Stretch, const CHAR16 *Name,
                                   UINTN NameSize, const EFI_GUID &Guid);

// The store's last-record offset (from the store's start).
UINT32 LastRecordOffset(const VOID *Store, UINTN Capacity, BOOLEAN AuthFormat);

// The stored size of a record: header, name and data rounded up to 4.
inline UINT32 StoredRecordSize(const VARIABLE_RECORD &Record) {
  return static_cast<UINT32>(Record.Next - Record.Header);
}

// Steps through the records of an area, salvaging past damage; see StoreRecords.
class StoreRecordIterator {
public:
  struct Sentinel {};
  StoreRecordIterator(const UINT8 *Position, const UINT8 *End, BOOLEAN AuthFormat)
      : AreaEnd(End), Format(AuthFormat), Valid(NextRecord(Position, End, AuthFormat, &Record)) {}
  const VARIABLE_RECORD &operator*() const { return Record; }
  StoreRecordIterator &operator++() {
    Valid = NextRecord(Record.Next, AreaEnd, Format, &Record);
    return *this;
  }
  bool operator!=(Sentinel) const { return Valid; }

private:
  const UINT8 *AreaEnd;
  BOOLEAN Format;
  VARIABLE_RECORD Record{};
  bool Valid;
};

// The valid records of an area in store order, for range-for:
//   for (const VARIABLE_RECORD &Record : StoreRecords(Area, AuthFormat)) ...
class StoreRecords {
public:
  StoreRecords(VARIABLE_STORE_AREA Area, BOOLEAN AuthFormat) : Walked(Area), Format(AuthFormat) {}
  StoreRecordIterator begin() const { return {Walked.Start, Walked.End, Format}; }
  StoreRecordIterator::Sentinel end() const { return {}; }

private:
  VARIABLE_STORE_AREA Walked;
  BOOLEAN Format;
};

} // namespace StoreFormat
