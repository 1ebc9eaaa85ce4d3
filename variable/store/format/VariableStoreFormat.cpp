// Store classification, record areas and the record walk.
#include "variable/store/format/VariableStoreFormat.h"

#include "VariableAttributes.h"
#include "base/BaseMemory.h"
#include "base/Guid.h"

namespace StoreFormat {

namespace {

constexpr UINT32 ALL_ONES = 0xFFFFFFFFu;

// The fields both header forms share, copied out of either.
template <typename HEADER>
void CopyCommonFields(const HEADER &Header, VARIABLE_RECORD *Record) {
  Record->State = Header.State;
  Record->Attributes = Header.Attributes;
  Record->NameSize = Header.NameSize;
  Record->DataSize = Header.DataSize;
  Record->VendorGuid = Header.VendorGuid;
}

// Copies the header at the start of Bytes (which holds at least a header).
[[nodiscard]] EFI_STATUS CopyHeader(const ByteView &Bytes, BOOLEAN AuthFormat,
                                    VARIABLE_RECORD *Record) {
  if (AuthFormat) {
    AUTH_VARIABLE_RECORD_HEADER Header;
    RETURN_IF_ERROR(Bytes.Read(0, &Header));
    if (Header.Marker != VAR_RECORD_MARKER) {
      return EFI_NOT_FOUND;
    }
    CopyCommonFields(Header, Record);
    Record->MonotonicCount = Header.MonotonicCount;
    Record->TimeStamp = Header.TimeStamp;
    Record->KeyIndex = Header.KeyIndex;
  } else {
    VARIABLE_RECORD_HEADER Header;
    RETURN_IF_ERROR(Bytes.Read(0, &Header));
    if (Header.Marker != VAR_RECORD_MARKER) {
      return EFI_NOT_FOUND;
    }
    CopyCommonFields(Header, Record);
    Record->MonotonicCount = 0;
    ZeroMem(&Record->TimeStamp, sizeof(Record->TimeStamp));
    Record->KeyIndex = 0;
  }
  return EFI_SUCCESS;
}

} // namespace

VARIABLE_STORE_STATUS ClassifyStore(const ByteView &Store) {
  VAR_STORE_HEADER Header;
  if (EFI_ERROR(Store.Read(0, &Header))) {
    return STORE_STATUS_INVALID;
  }
  if ((CompareGuid(&Header.Signature, &AUTHENTICATED_VARIABLE_STORE_GUID) ||
       CompareGuid(&Header.Signature, &VARIABLE_STORE_GUID)) &&
      Header.Format == VAR_STORE_FORMAT_READY && Header.State == VAR_STORE_STATE_GOOD) {
    return STORE_STATUS_VALID;
  }
  // Erased: the signature and the size (the first 20 bytes), the format and
  // the state all still 0xFF.
  bool Erased = Header.Format == 0xFF && Header.State == 0xFF;
  for (UINTN Index = 0; Erased && Index < offsetof(VAR_STORE_HEADER, Format); Index++) {
    Erased = Store.Bytes()[Index] == 0xFF;
  }
  return Erased ? STORE_STATUS_RAW : STORE_STATUS_INVALID;
}

VARIABLE_STORE_AREA StoreArea(const VOID *Store, UINTN Capacity) {
  const UINT8 *Base = static_cast<const UINT8 *>(Store);
  UINT32 Size = 0;
  if (Base == nullptr || Capacity < VARIABLE_FIRST_RECORD_OFFSET ||
      EFI_ERROR(ByteView(Base, Capacity).Read32(offsetof(VAR_STORE_HEADER, Size), &Size)) ||
      Size < VARIABLE_FIRST_RECORD_OFFSET) {
    const UINT8 *Empty = Base == nullptr ? nullptr
                                         : Base + (Capacity < VARIABLE_FIRST_RECORD_OFFSET
                                                       ? Capacity
                                                       : VARIABLE_FIRST_RECORD_OFFSET);
    return {Empty, Empty};
  }
  // HEADER_ALIGN of the size, formed in 64 bits so that a size near 4 GiB
  // cannot wrap, then held to what the store really has.
  const UINT64 Aligned = AlignUp64(Size, 4);
  const UINTN EndOffset = Aligned < Capacity ? static_cast<UINTN>(Aligned) : Capacity;
  return {Base + VARIABLE_FIRST_RECORD_OFFSET, Base + EndOffset};
}

bool ReadRecord(const UINT8 *Position, const UINT8 *End, BOOLEAN AuthFormat,
                VARIABLE_RECORD *Record) {
  if (Position == nullptr || End == nullptr || Position >= End) {
    return false;
  }
  const UINTN Available = AddressOf(End) - AddressOf(Position);
  const ByteView Bytes(Position, Available);
  const UINT32 HeaderSize = RecordHeaderSize(AuthFormat);
  if (EFI_ERROR(CopyHeader(Bytes, AuthFormat, Record))) {
    return false;
  }
  // An unfinished header: its sizes mean nothing yet.
  if (Record->State == VAR_STATE_ERASED || Record->NameSize == ALL_ONES ||
      Record->DataSize == ALL_ONES || Record->Attributes == ALL_ONES) {
    Record->NameSize = 0;
    Record->DataSize = 0;
  }
  // The whole record must lie in the area; the sum cannot wrap in 64 bits.
  const UINT64 Total = static_cast<UINT64>(HeaderSize) + Record->NameSize + Record->DataSize;
  if (Total > Available) {
    return false;
  }
  const UINT64 Aligned = AlignUp64(Total, 4);
  Record->Header = Position;
  Record->Name = Position + HeaderSize;
  Record->Data = Record->Name + Record->NameSize;
  Record->Next = Position + (Aligned < Available ? static_cast<UINTN>(Aligned) : Available);
  return true;
}

// A header whose sizes ReadRecord read as 0 is unfinished whatever its state.
bool IsFinished(const VARIABLE_RECORD &Record) {
  return Record.State != VAR_STATE_ERASED && Record.State != VAR_STATE_HEADER_VALID &&
         (Record.NameSize != 0 || Record.DataSize != 0);
}

bool IsWellFormed(const VARIABLE_RECORD &Record) {
  if (!IsFinished(Record)) {
    return true;
  }
  if ((Record.State | 0x03) != VAR_STATE_ADDED) {
    return false; // not 0x3F, 0x3E, 0x3D or 0x3C
  }
  if (Record.Attributes == 0 || (Record.Attributes & ~VARIABLE_ATTRIBUTES_VALID) != 0 ||
      Record.NameSize < sizeof(CHAR16) || Record.NameSize % sizeof(CHAR16) != 0) {
    return false;
  }
  return Record.Name[Record.NameSize - 2] == 0 && Record.Name[Record.NameSize - 1] == 0;
}

namespace {

bool ErasedFrom(const UINT8 *Position, const UINT8 *End) {
  for (const UINT8 *Byte = Position; Byte < End; Byte++) {
    if (*Byte != VAR_STATE_ERASED) {
      return false;
    }
  }
  return true;
}

bool ReadWellFormed(const UINT8 *Position, const UINT8 *End, BOOLEAN AuthFormat,
                    VARIABLE_RECORD *Record) {
  return ReadRecord(Position, End, AuthFormat, Record) && IsWellFormed(*Record);
}

} // namespace

namespace {

// Where the records from Position on stop passing their checks.
const UINT8 *EndOfChain(const UINT8 *Position, const UINT8 *End, BOOLEAN AuthFormat) {
  VARIABLE_RECORD Record;
  while (ReadWellFormed(Position, End, AuthFormat, &Record)) {
    Position = Record.Next;
  }
  return Position;
}

// The first finished, well-formed record after Position, not counting
// positions inside one found first. NULL when there is none.
const UINT8 *NextCandidate(const UINT8 *Position, const UINT8 *End, BOOLEAN AuthFormat) {
  VARIABLE_RECORD Record;
  const UINTN Step = sizeof(UINT32); // aligned from the store's start, as every record is
  for (UINTN Left = AddressOf(End) - AddressOf(Position); Left > Step;) {
    Position += Step;
    Left -= Step;
    if (ReadWellFormed(Position, End, AuthFormat, &Record) && IsFinished(Record)) {
      return Position;
    }
  }
  return nullptr;
}

} // namespace

const UINT8 *Resynchronise(const UINT8 *Position, const UINT8 *End, BOOLEAN AuthFormat) {
  if (Position == nullptr || End == nullptr || Position >= End) {
    return nullptr;
  }
  // The first candidate is taken when its chain, and the salvage of every
  // damage after it, reach the erased end; positions inside the records of a
  // chain are never candidates. Each byte is looked at a bounded number of
  // times, so a store full of crafted headers costs a linear walk.
  const UINT8 *First = NextCandidate(Position, End, AuthFormat);
  for (const UINT8 *Candidate = First; Candidate != nullptr;) {
    const UINT8 *Stop = EndOfChain(Candidate, End, AuthFormat);
    if (ErasedFrom(Stop, End)) {
      return First;
    }
    Candidate = NextCandidate(Stop, End, AuthFormat);
  }
  return nullptr;
}

bool NextRecord(const UINT8 *Position, const UINT8 *End, BOOLEAN AuthFormat,
                VARIABLE_RECORD *Record, bool *Damaged) {
  if (ReadWellFormed(Position, End, AuthFormat, Record)) {
    return true;
  }
  if (Position == nullptr || End == nullptr || Position >= End || ErasedFrom(Position, End)) {
    return false;
  }
  const UINT8 *Salvaged = Resynchronise(Position, End, AuthFormat);
  if (Salvaged == nullptr) {
    return false;
  }
  if (Damaged != nullptr) {
    *Damaged = true;
  }
  return ReadRecord(Salvaged, End, AuthFormat, Record);
}

const UINT8 *EndOfRecords(const UINT8 *Start, const UINT8 *End, BOOLEAN AuthFormat) {
  const UINT8 *Position = Start;
  for (const VARIABLE_RECORD &Record : StoreRecords({Start, End}, AuthFormat)) {
    Position = Record.Next;
  }
  return Position;
}

bool HasDamagedRecords(VARIABLE_STORE_AREA Area, BOOLEAN AuthFormat) {
  bool Damaged = false;
  VARIABLE_RECORD Record;
  for (const UINT8 *Position = Area.Start;
       NextRecord(Position, Area.End, AuthFormat, &Record, &Damaged);) {
    Position = Record.Next;
  }
  return Damaged;
}

bool NextDamagedStretch(const UINT8 *Position, const UINT8 *End, BOOLEAN AuthFormat,
                        DAMAGED_STRETCH *Stretch) {
  VARIABLE_RECORD Record;
  bool Unfinished = false;
  for (bool Damaged = false; NextRecord(Position, End, AuthFormat, &Record, &Damaged);) {
    if (Damaged) {
      *Stretch = {Position, Record.Header};
      return true;
    }
    Unfinished = !IsFinished(Record);
    Position = Record.Next;
  }
  if (Unfinished || Position == nullptr || End == nullptr || Position >= End) {
    return false;
  }
  const UINT8 *Last = End;
  while (Last > Position && Last[-1] == VAR_STATE_ERASED) {
    Last--;
  }
  if (Last == Position) {
    return false;
  }
  *Stretch = {Position, Last};
  return true;
}

bool HoldsRecordName(const DAMAGED_STRETCH &Stretch, const CHAR16 *Name, UINTN NameSize,
                     const EFI_GUID &Guid) {
  const UINTN Length = sizeof(EFI_GUID) + NameSize;
  if (Stretch.Start == nullptr || Stretch.End <= Stretch.Start ||
      static_cast<UINTN>(Stretch.End - Stretch.Start) < Length) {
    return false;
  }
  for (const UINT8 *At = Stretch.Start; static_cast<UINTN>(Stretch.End - At) >= Length; At++) {
    if (CompareMem(At, &Guid, sizeof(EFI_GUID)) == 0 &&
        CompareMem(At + sizeof(EFI_GUID), Name, NameSize) == 0) {
      return true;
    }
  }
  return false;
}

UINT32 LastRecordOffset(const VOID *Store, UINTN Capacity, BOOLEAN AuthFormat) {
  const VARIABLE_STORE_AREA Area = StoreArea(Store, Capacity);
  return static_cast<UINT32>(EndOfRecords(Area.Start, Area.End, AuthFormat) -
                             static_cast<const UINT8 *>(Store));
}

} // namespace StoreFormat
