// Searches of the stores, GetVariable and GetNextVariableName.
#include "variable/store/VariableLookup.h"

#include "base/BaseMemory.h"
#include "base/Guid.h"

namespace Ostrel {

namespace {

// How the service reads its stores now: records without runtime access are
// invisible at run time unless the search ignores that.
StoreFormat::VARIABLE_READ_CONTEXT ReadContext(BOOLEAN AuthFormat, RUNTIME_CHECK RuntimeCheck) {
  return {AuthFormat, static_cast<BOOLEAN>(gAtRuntime && RuntimeCheck == RUNTIME_CHECK::APPLIED),
          StoreFormat::RECORD_CHOICE::FIRST_ADDED_ELSE_LAST_IN_TRANSITION};
}

} // namespace

bool HoldsValue(const VARIABLE_RECORD &Record, const VARIABLE_STORE_AREA &Area) {
  return Record.State == VAR_STATE_ADDED ||
         (Record.State == VAR_STATE_IN_TRANSITION &&
          StoreFormat::IsCountingRecord(
              ReadContext(gVariableState->AuthFormat, RUNTIME_CHECK::IGNORED), Record, Area));
}

EFI_STATUS FindVariableInStore(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                               RUNTIME_CHECK RuntimeCheck, VARIABLE_POSITION *Position,
                               BOOLEAN AuthFormat) {
  if (VariableName == nullptr || (VariableName[0] != 0 && VendorGuid == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  StoreFormat::VARIABLE_FOUND Found;
  const EFI_STATUS Status = StoreFormat::FindInArea(
      ReadContext(AuthFormat, RuntimeCheck), {Position->Start, Position->End},
      StoreFormat::KeyOfName(VariableName, VendorGuid), &Found);
  Position->Current = EFI_ERROR(Status) ? nullptr : Found.Record.Header;
  Position->InTransition = EFI_ERROR(Status) ? nullptr : Found.InTransition;
  return Status;
}

EFI_STATUS FindVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                        VARIABLE_POSITION *Position, RUNTIME_CHECK RuntimeCheck) {
  *Position = {};
  if (VariableName == nullptr || (VariableName[0] != 0 && VendorGuid == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // Without a match Position is left on the last store searched.
  for (UINT32 Slot = 0; Slot < VARIABLE_STORE_SLOT_COUNT; Slot++) {
    VARIABLE_STORE_AREA Area;
    if (!StoreSlotArea(Slot, &Area)) {
      continue;
    }
    *Position = {nullptr, nullptr, Area.End, Area.Start, Slot == VARIABLE_STORE_VOLATILE};
    if (!EFI_ERROR(FindVariableInStore(VariableName, VendorGuid, RuntimeCheck, Position,
                                       gVariableState->AuthFormat))) {
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

bool CurrentRecord(const VARIABLE_POSITION &Position, VARIABLE_RECORD *Record) {
  return ReadRecord(Position.Current, Position.End, gVariableState->AuthFormat, Record);
}

EFI_STATUS GetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                       UINTN *DataSize, VOID *Data) {
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (VariableName[0] == 0) {
    return EFI_NOT_FOUND;
  }
  VARIABLE_POSITION Position;
  RETURN_IF_ERROR(FindVariable(VariableName, VendorGuid, &Position, RUNTIME_CHECK::APPLIED));
  VARIABLE_RECORD Record;
  if (!CurrentRecord(Position, &Record)) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  if (*DataSize >= Record.DataSize) {
    if (Data == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    CopyMem(Data, Record.Data, Record.DataSize);
  } else {
    Status = EFI_BUFFER_TOO_SMALL;
  }
  *DataSize = Record.DataSize;
  if (Attributes != nullptr) {
    *Attributes = Record.Attributes;
  }
  return Status;
}

EFI_STATUS GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName,
                               EFI_GUID *VendorGuid) {
  if (VariableNameSize == nullptr || VariableName == nullptr || VendorGuid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN Characters = *VariableNameSize / sizeof(CHAR16);
  UINTN Terminator = 0;
  while (Terminator < Characters && VariableName[Terminator] != 0) {
    Terminator++;
  }
  if (Terminator == Characters) {
    return EFI_INVALID_PARAMETER;
  }
  VARIABLE_RECORD Record;
  RETURN_IF_ERROR(GetNextRecord(VariableName, VendorGuid, &Record,
                                gVariableState != nullptr && gVariableState->AuthFormat,
                                &gEnumerationCursor));
  EFI_STATUS Status = EFI_BUFFER_TOO_SMALL;
  if (Record.NameSize <= *VariableNameSize) {
    CopyMem(VariableName, Record.Name, Record.NameSize);
    CopyGuid(VendorGuid, &Record.VendorGuid);
    Status = EFI_SUCCESS;
  }
  *VariableNameSize = Record.NameSize;
  return Status;
}

EFI_STATUS GetNextRecord(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                         VARIABLE_RECORD *Record, BOOLEAN AuthFormat,
                         StoreFormat::ENUMERATION_CURSOR *Cursor) {
  if (VariableName == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (VariableName[0] != 0 && VendorGuid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Slot = 0;
  return StoreFormat::NextVariable(ReadContext(AuthFormat, RUNTIME_CHECK::APPLIED), StoreList(),
                                   StoreFormat::KeyOfName(VariableName, VendorGuid), &Slot, Record,
                                   Cursor);
}

} // namespace Ostrel
