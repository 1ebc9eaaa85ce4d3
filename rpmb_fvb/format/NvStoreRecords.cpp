// The records behind damaged NV headers. The RPMB driver does not read the store
// format otherwise: this is the smallest reading that tells a store from an
// erased or foreign region, made of the shared record layout, and of the
// variable service's own salvaging walk where the first record is damaged too.
#include "rpmb_fvb/format/NvStoreRecords.h"

#include "VariableRecord.h"
#include "base/Guid.h"
#include "rpmb_fvb/format/NvVolumeFormat.h"
#include "variable/store/format/VariableStoreFormat.h"

namespace NvFormat {

namespace {

constexpr UINT32 FIRST_RECORD_OFFSET =
    HEADER_ALIGN(offsetof(RPMB_NV_HEADER_IMAGE, StoreHeader) + sizeof(VAR_STORE_HEADER));
static_assert(FIRST_RECORD_OFFSET == 100);

// Where a record form keeps its sizes.
struct RECORD_FORM {
  UINT32 HeaderSize;
  UINT32 NameSizeOffset;
  UINT32 DataSizeOffset;
};
constexpr RECORD_FORM AUTHENTICATED_FORM = {sizeof(AUTH_VARIABLE_RECORD_HEADER),
                                            offsetof(AUTH_VARIABLE_RECORD_HEADER, NameSize),
                                            offsetof(AUTH_VARIABLE_RECORD_HEADER, DataSize)};
constexpr RECORD_FORM PLAIN_FORM = {sizeof(VARIABLE_RECORD_HEADER),
                                    offsetof(VARIABLE_RECORD_HEADER, NameSize),
                                    offsetof(VARIABLE_RECORD_HEADER, DataSize)};

bool IsRecordState(UINT8 State) {
  constexpr UINT8 DELETED = VAR_STATE_ADDED & VAR_STATE_DELETED_MASK;
  constexpr UINT8 DELETED_IN_TRANSITION = VAR_STATE_IN_TRANSITION & VAR_STATE_DELETED_MASK;
  return State == VAR_STATE_ERASED || State == VAR_STATE_HEADER_VALID || State == VAR_STATE_ADDED ||
         State == VAR_STATE_IN_TRANSITION || State == DELETED || State == DELETED_IN_TRANSITION;
}

// The first record in the form whose store signature is Signature.
bool FirstRecordIsWhole(const ByteView &Region, const EFI_GUID &Signature) {
  const RECORD_FORM &Form =
      CompareGuid(&Signature, &VARIABLE_STORE_GUID) ? PLAIN_FORM : AUTHENTICATED_FORM;
  ByteView Header;
  UINT16 Marker = 0;
  UINT8 State = 0;
  UINT32 Attributes = 0;
  UINT32 NameSize = 0;
  UINT32 DataSize = 0;
  if (EFI_ERROR(Region.Slice(FIRST_RECORD_OFFSET, Form.HeaderSize, &Header)) ||
      EFI_ERROR(Header.Read16(offsetof(VARIABLE_RECORD_HEADER, Marker), &Marker)) ||
      Marker != VAR_RECORD_MARKER ||
      EFI_ERROR(Header.Read8(offsetof(VARIABLE_RECORD_HEADER, State), &State)) ||
      !IsRecordState(State) ||
      EFI_ERROR(Header.Read32(offsetof(VARIABLE_RECORD_HEADER, Attributes), &Attributes)) ||
      EFI_ERROR(Header.Read32(Form.NameSizeOffset, &NameSize)) ||
      EFI_ERROR(Header.Read32(Form.DataSizeOffset, &DataSize))) {
    return false;
  }
  // A header still being written carries no name or data yet.
  if (State == VAR_STATE_ERASED || Attributes == 0xFFFFFFFF || NameSize == 0xFFFFFFFF ||
      DataSize == 0xFFFFFFFF) {
    return true;
  }
  // The slice above leaves at least a header's room behind FIRST_RECORD_OFFSET.
  const UINT64 Record = static_cast<UINT64>(Form.HeaderSize) + NameSize + DataSize;
  return Record <= Region.Length() - FIRST_RECORD_OFFSET;
}

// TRUE when the region holds records of that form behind its headers: the
// first one whole, or, past damage to it, the records the variable service's
// start-up salvages (the damage need not stop at the headers).
bool HoldsRecords(const ByteView &Region, const EFI_GUID &Signature) {
  if (FirstRecordIsWhole(Region, Signature)) {
    return true;
  }
  ByteView Records;
  if (EFI_ERROR(Region.From(FIRST_RECORD_OFFSET, &Records))) {
    return false;
  }
  const BOOLEAN AuthFormat = CompareGuid(&Signature, &VARIABLE_STORE_GUID) ? FALSE : TRUE;
  StoreFormat::VARIABLE_RECORD Record;
  return StoreFormat::NextRecord(Records.Bytes(), Records.Bytes() + Records.Length(), AuthFormat,
                                 &Record);
}

} // namespace

bool FindNvStoreRecords(const ByteView &Region, EFI_GUID *Signature) {
  constexpr UINTN At =
      offsetof(RPMB_NV_HEADER_IMAGE, StoreHeader) + offsetof(VAR_STORE_HEADER, Signature);
  EFI_GUID Named;
  if (!EFI_ERROR(Region.ReadGuid(At, &Named)) &&
      (CompareGuid(&Named, &AUTHENTICATED_VARIABLE_STORE_GUID) ||
       CompareGuid(&Named, &VARIABLE_STORE_GUID))) {
    CopyGuid(Signature, &Named);
    return HoldsRecords(Region, Named);
  }
  const EFI_GUID *const Forms[] = {&AUTHENTICATED_VARIABLE_STORE_GUID, &VARIABLE_STORE_GUID};
  for (const EFI_GUID *Form : Forms) {
    if (HoldsRecords(Region, *Form)) {
      CopyGuid(Signature, Form);
      return true;
    }
  }
  return false;
}

} // namespace NvFormat
