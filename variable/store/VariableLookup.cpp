// Searches of the stores, GetVariable and GetNextVariableName.
#include "variable/store/VariableLookup.h"

#include "VariableAttributes.h"
#include "base/BaseMemory.h"
#include "base/Guid.h"

namespace Ostrel {

namespace {

// What a search looks for: one name and GUID, or (AnyRecord) every record.
struct VARIABLE_KEY {
  const UINT8 *Name;
  UINTN NameSize;
  const EFI_GUID *Guid;
  bool AnyRecord;
};

VARIABLE_KEY KeyOfName(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (Name[0] == 0) {
    return {nullptr, 0, nullptr, true};
  }
  return {reinterpret_cast<const UINT8 *>(Name), VariableNameSize(Name), Guid, false};
}

VARIABLE_KEY KeyOfRecord(const VARIABLE_RECORD &Record) {
  return {Record.Name, Record.NameSize, &Record.VendorGuid, false};
}

bool Matches(const VARIABLE_KEY &Key, const VARIABLE_RECORD &Record) {
  return Key.AnyRecord ||
         (Record.NameSize == Key.NameSize && CompareGuid(&Record.VendorGuid, Key.Guid) &&
          CompareMem(Record.Name, Key.Name, Key.NameSize) == 0);
}

bool IsLive(const VARIABLE_RECORD &Record) {
  return Record.State == VAR_STATE_ADDED || Record.State == VAR_STATE_IN_TRANSITION;
}

bool IsVisible(const VARIABLE_RECORD &Record, BOOLEAN IgnoreRuntimeCheck) {
  return IgnoreRuntimeCheck || !gAtRuntime || (Record.Attributes & EFI_VARIABLE_RUNTIME_ACCESS);
}

// FindVariableInStore for a key; Found (when given) receives the record.
[[nodiscard]] EFI_STATUS FindKeyInStore(const VARIABLE_KEY &Key, BOOLEAN IgnoreRuntimeCheck,
                                        VARIABLE_POSITION *Position, BOOLEAN AuthFormat,
                                        VARIABLE_RECORD *Found = nullptr) {
  Position->InTransition = nullptr;
  Position->Current = nullptr;
  VARIABLE_RECORD Remembered{};
  bool Transition = false;
  for (const VARIABLE_RECORD &Record : StoreRecords({Position->Start, Position->End}, AuthFormat)) {
    if (!IsLive(Record) || !IsVisible(Record, IgnoreRuntimeCheck) || !Matches(Key, Record)) {
      continue;
    }
    if (Record.State == VAR_STATE_IN_TRANSITION) {
      Remembered = Record;
      Transition = true;
      continue;
    }
    Position->Current = Record.Header;
    Position->InTransition = Transition ? Remembered.Header : nullptr;
    if (Found != nullptr) {
      *Found = Record;
    }
    return EFI_SUCCESS;
  }
  if (!Transition) {
    return EFI_NOT_FOUND;
  }
  Position->Current = Remembered.Header;
  if (Found != nullptr) {
    *Found = Remembered;
  }
  return EFI_SUCCESS;
}

// Moves Slot on to the first slot from it whose store exists, and gives its area.
bool EnterSlot(UINT32 *Slot, VARIABLE_STORE_AREA *Area) {
  for (; *Slot < VARIABLE_STORE_SLOT_COUNT; (*Slot)++) {
    if (StoreSlotArea(*Slot, Area)) {
      return true;
    }
  }
  return false;
}

// Whether enumeration returns this record, met in Area of Slot.
bool IsEnumerated(const VARIABLE_RECORD &Record, UINT32 Slot, const VARIABLE_STORE_AREA &Area,
                  BOOLEAN AuthFormat) {
  if (!IsLive(Record) || !IsVisible(Record, FALSE) || !HasWellFormedName(Record)) {
    return false;
  }
  // An interrupted replacement whose new record exists is not the variable.
  if (IsCompletedTransition(Record, Area, AuthFormat)) {
    return false;
  }
  // The HOB copy of a variable is the one enumerated.
  VARIABLE_STORE_AREA HobArea;
  if (Slot == VARIABLE_STORE_NV_CACHE && StoreSlotArea(VARIABLE_STORE_HOB, &HobArea)) {
    VARIABLE_POSITION Hob = {nullptr, nullptr, HobArea.End, HobArea.Start, FALSE};
    if (!EFI_ERROR(FindKeyInStore(KeyOfRecord(Record), FALSE, &Hob, AuthFormat))) {
      return false;
    }
  }
  return true;
}

} // namespace

UINTN VariableNameSize(const CHAR16 *Name) {
  UINTN Characters = 0;
  while (Name[Characters] != 0) {
    Characters++;
  }
  return (Characters + 1) * sizeof(CHAR16);
}

bool HasWellFormedName(const VARIABLE_RECORD &Record) {
  if (Record.NameSize < sizeof(CHAR16) || Record.NameSize % sizeof(CHAR16) != 0) {
    return false;
  }
  const ByteView Name(Record.Name, Record.NameSize);
  const UINTN Last = Record.NameSize / sizeof(CHAR16) - 1;
  for (UINTN Index = 0; Index <= Last; Index++) {
    UINT16 Character = 0;
    if (EFI_ERROR(Name.Read16(Index * sizeof(CHAR16), &Character)) ||
        (Character == 0) != (Index == Last)) {
      return false;
    }
  }
  return true;
}

bool IsCompletedTransition(const VARIABLE_RECORD &Record, const VARIABLE_STORE_AREA &Area,
                           BOOLEAN AuthFormat) {
  if (Record.State != VAR_STATE_IN_TRANSITION) {
    return false;
  }
  VARIABLE_POSITION Same = {nullptr, nullptr, Area.End, Area.Start, FALSE};
  VARIABLE_RECORD Found;
  return !EFI_ERROR(FindKeyInStore(KeyOfRecord(Record), FALSE, &Same, AuthFormat, &Found)) &&
         Found.State == VAR_STATE_ADDED;
}

EFI_STATUS FindVariableInStore(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                               BOOLEAN IgnoreRuntimeCheck, VARIABLE_POSITION *Position,
                               BOOLEAN AuthFormat) {
  if (VariableName == nullptr || (VariableName[0] != 0 && VendorGuid == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  return FindKeyInStore(KeyOfName(VariableName, VendorGuid), IgnoreRuntimeCheck, Position,
                        AuthFormat);
}

EFI_STATUS FindVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                        VARIABLE_POSITION *Position, BOOLEAN IgnoreRuntimeCheck) {
  *Position = {};
  if (VariableName == nullptr || (VariableName[0] != 0 && VendorGuid == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  const VARIABLE_KEY Key = KeyOfName(VariableName, VendorGuid);
  for (UINT32 Slot = 0; Slot < VARIABLE_STORE_SLOT_COUNT; Slot++) {
    VARIABLE_STORE_AREA Area;
    if (!StoreSlotArea(Slot, &Area)) {
      continue;
    }
    *Position = {nullptr, nullptr, Area.End, Area.Start, Slot == VARIABLE_STORE_VOLATILE};
    if (!EFI_ERROR(FindKeyInStore(Key, IgnoreRuntimeCheck, Position, gVariableState->AuthFormat))) {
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
  RETURN_IF_ERROR(FindVariable(VariableName, VendorGuid, &Position, FALSE));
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
                                gVariableState != nullptr && gVariableState->AuthFormat));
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
                         VARIABLE_RECORD *Record, BOOLEAN AuthFormat) {
  if (VariableName == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Slot = 0;
  VARIABLE_STORE_AREA Area{};
  UINT8 *Cursor = nullptr;
  if (VariableName[0] != 0) {
    // Continue after the caller's previous variable.
    if (VendorGuid == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    const VARIABLE_KEY Key = KeyOfName(VariableName, VendorGuid);
    VARIABLE_RECORD Previous;
    for (; EnterSlot(&Slot, &Area); Slot++) {
      VARIABLE_POSITION Position = {nullptr, nullptr, Area.End, Area.Start, FALSE};
      if (!EFI_ERROR(FindKeyInStore(Key, FALSE, &Position, AuthFormat, &Previous))) {
        Cursor = Previous.Next;
        break;
      }
    }
    if (Cursor == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  } else {
    // From the very first record: a record in 0x3E before the first 0x3F one
    // is a variable too, and the loop below decides each record alike.
    if (!EnterSlot(&Slot, &Area)) {
      return EFI_NOT_FOUND;
    }
    Cursor = Area.Start;
  }

  // Every step moves the cursor forward inside one record area, or on to the
  // next store, so the loop ends.
  for (;;) {
    VARIABLE_RECORD Candidate;
    while (!ReadRecord(Cursor, Area.End, AuthFormat, &Candidate)) {
      Slot++;
      if (!EnterSlot(&Slot, &Area)) {
        return EFI_NOT_FOUND;
      }
      Cursor = Area.Start;
    }
    if (IsEnumerated(Candidate, Slot, Area, AuthFormat)) {
      *Record = Candidate;
      return EFI_SUCCESS;
    }
    Cursor = Candidate.Next;
  }
}

} // namespace Ostrel
