// Store classification, record areas and the record walk.
#include "variable/store/format/VariableStoreFormat.h"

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

const UINT8 *EndOfRecords(const UINT8 *Start, const UINT8 *End, BOOLEAN AuthFormat) {
  VARIABLE_RECORD Record;
  const UINT8 *Position = Start;
  while (ReadRecord(Position, End, AuthFormat, &Record)) {
    Position = Record.Next;
  }
  return Position;
}

UINT32 LastRecordOffset(const VOID *Store, UINTN Capacity, BOOLEAN AuthFormat) {
  const VARIABLE_STORE_AREA Area = StoreArea(Store, Capacity);
  return static_cast<UINT32>(EndOfRecords(Area.Start, Area.End, AuthFormat) -
                             static_cast<const UINT8 *>(Store));
}

} // namespace StoreFormat
