// Searches and enumeration over a list of stores.
#include "variable/store/format/VariableStoreSearch.h"

#include "VariableAttributes.h"
#include "base/BaseMemory.h"
#include "base/Guid.h"

namespace StoreFormat {

namespace {

bool Matches(const VARIABLE_KEY &Key, const VARIABLE_RECORD &Record) {
  return Key.AnyRecord ||
         (Record.NameSize == Key.NameSize && CompareGuid(&Record.VendorGuid, Key.Guid) &&
          CompareMem(Record.Name, Key.Name, Key.NameSize) == 0);
}

bool IsVisible(const VARIABLE_READ_CONTEXT &Context, const VARIABLE_RECORD &Record) {
  return !Context.AtRuntime || (Record.Attributes & EFI_VARIABLE_RUNTIME_ACCESS);
}

// The rule of a RECORD_CHOICE, applied to each live, visible record of the
// variable in store order: whether the record is taken (in place of any taken
// before it), and whether it ends the search.
struct RECORD_VERDICT {
  bool Take;
  bool Final;
};
RECORD_VERDICT ChooseRecord(RECORD_CHOICE Choice, const VARIABLE_RECORD &Record) {
  switch (Choice) {
  case RECORD_CHOICE::FIRST_ADDED_ELSE_LAST_IN_TRANSITION:
    return {true, Record.State == VAR_STATE_ADDED};
  }
  return {false, false};
}

// Whether enumeration returns Record, met in Slot's store.
bool IsEnumerated(const VARIABLE_READ_CONTEXT &Context, const VARIABLE_STORE_LIST &Stores,
                  const VARIABLE_RECORD &Record, UINT32 Slot) {
  if (!IsLiveRecord(Record) || !IsVisible(Context, Record) || !HasWellFormedName(Record) ||
      !IsCountingRecord(Context, Record, Stores.Areas[Slot])) {
    return false;
  }
  // The HOB copy of a variable is the one enumerated.
  VARIABLE_FOUND InHob;
  return Slot != VARIABLE_STORE_NV_CACHE ||
         EFI_ERROR(
             FindInArea(Context, Stores.Areas[VARIABLE_STORE_HOB], KeyOfRecord(Record), &InHob));
}

} // namespace

VARIABLE_KEY KeyOfName(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (Name[0] == 0) {
    return {nullptr, 0, nullptr, true};
  }
  return {reinterpret_cast<const UINT8 *>(Name), VariableNameSize(Name), Guid, false};
}

VARIABLE_KEY KeyOfRecord(const VARIABLE_RECORD &Record) {
  return {Record.Name, Record.NameSize, &Record.VendorGuid, false};
}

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

bool IsLiveRecord(const VARIABLE_RECORD &Record) {
  return Record.State == VAR_STATE_ADDED || Record.State == VAR_STATE_IN_TRANSITION;
}

EFI_STATUS FindInArea(const VARIABLE_READ_CONTEXT &Context, const VARIABLE_STORE_AREA &Area,
                      const VARIABLE_KEY &Key, VARIABLE_FOUND *Found) {
  bool Taken = false;
  for (const VARIABLE_RECORD &Record : StoreRecords(Area, Context.AuthFormat)) {
    if (!IsLiveRecord(Record) || !IsVisible(Context, Record) || !Matches(Key, Record)) {
      continue;
    }
    const RECORD_VERDICT Verdict = ChooseRecord(Context.Choice, Record);
    if (!Verdict.Take) {
      continue;
    }
    // The record taken before it is the old one of an interrupted replacement.
    Found->InTransition = Taken ? Found->Record.Header : nullptr;
    Found->Record = Record;
    Taken = true;
    if (Verdict.Final) {
      return EFI_SUCCESS;
    }
  }
  if (!Taken) {
    Found->InTransition = nullptr;
  }
  return Taken ? EFI_SUCCESS : EFI_NOT_FOUND;
}

bool IsCountingRecord(const VARIABLE_READ_CONTEXT &Context, const VARIABLE_RECORD &Record,
                      const VARIABLE_STORE_AREA &Area) {
  VARIABLE_FOUND Found;
  return !EFI_ERROR(FindInArea(Context, Area, KeyOfRecord(Record), &Found)) &&
         Found.Record.Header == Record.Header;
}

EFI_STATUS FindInStores(const VARIABLE_READ_CONTEXT &Context, const VARIABLE_STORE_LIST &Stores,
                        const VARIABLE_KEY &Key, UINT32 *Slot, VARIABLE_FOUND *Found) {
  for (UINT32 Each = 0; Each < VARIABLE_STORE_SLOT_COUNT; Each++) {
    if (!EFI_ERROR(FindInArea(Context, Stores.Areas[Each], Key, Found))) {
      *Slot = Each;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS NextVariable(const VARIABLE_READ_CONTEXT &Context, const VARIABLE_STORE_LIST &Stores,
                        const VARIABLE_KEY &Previous, UINT32 *Slot, VARIABLE_RECORD *Record) {
  UINT32 At = VARIABLE_STORE_VOLATILE;
  const UINT8 *Cursor = Stores.Areas[At].Start;
  if (!Previous.AnyRecord) {
    // Continue after the caller's previous variable.
    VARIABLE_FOUND Was;
    if (EFI_ERROR(FindInStores(Context, Stores, Previous, &At, &Was))) {
      return EFI_INVALID_PARAMETER;
    }
    Cursor = Was.Record.Next;
  }
  // Every step moves the cursor forward inside one record area, or on to the
  // next store, so the loop ends.
  for (;;) {
    VARIABLE_RECORD Candidate;
    while (!NextRecord(Cursor, Stores.Areas[At].End, Context.AuthFormat, &Candidate)) {
      if (++At == VARIABLE_STORE_SLOT_COUNT) {
        return EFI_NOT_FOUND;
      }
      Cursor = Stores.Areas[At].Start;
    }
    if (IsEnumerated(Context, Stores, Candidate, At)) {
      *Slot = At;
      *Record = Candidate;
      return EFI_SUCCESS;
    }
    Cursor = Candidate.Next;
  }
}

} // namespace StoreFormat
