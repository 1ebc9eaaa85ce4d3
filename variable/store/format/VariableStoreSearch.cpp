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

// The two bits of a filter that stand for a record's name and GUID.
struct NAME_BITS {
  UINT32 First;
  UINT32 Second;
};
NAME_BITS NameBits(const VARIABLE_RECORD &Record) {
  UINT32 Hash = 0x811C9DC5U;
  const auto Mix = [&Hash](const UINT8 *Bytes, UINTN Length) {
    for (UINTN Index = 0; Index < Length; Index++) {
      Hash = (Hash ^ Bytes[Index]) * 0x01000193U;
    }
  };
  Mix(Record.Name, Record.NameSize);
  Mix(reinterpret_cast<const UINT8 *>(&Record.VendorGuid), sizeof(Record.VendorGuid));
  static_assert(NAME_FILTER_BITS == 1U << 12);
  return {Hash % NAME_FILTER_BITS, Hash >> 20};
}

void AddName(NAME_FILTER *Filter, const VARIABLE_RECORD &Record) {
  const NAME_BITS Bits = NameBits(Record);
  Filter->Bits[Bits.First / 32] |= 1U << (Bits.First % 32);
  Filter->Bits[Bits.Second / 32] |= 1U << (Bits.Second % 32);
}

bool MayHoldName(const NAME_FILTER &Filter, const VARIABLE_RECORD &Record) {
  const NAME_BITS Bits = NameBits(Record);
  return (Filter.Bits[Bits.First / 32] & (1U << (Bits.First % 32))) != 0 &&
         (Filter.Bits[Bits.Second / 32] & (1U << (Bits.Second % 32))) != 0;
}

// Only the first visible 0x3F record of a variable can keep a later one from
// counting, so only those are noted.
void NoteName(ENUMERATION_CURSOR *Cursor, const VARIABLE_READ_CONTEXT &Context,
              const VARIABLE_RECORD &Record) {
  if (Cursor != nullptr && Cursor->MetAll && Record.State == VAR_STATE_ADDED &&
      IsVisible(Context, Record)) {
    AddName(&Cursor->Met, Record);
  }
}

// The cursor's Met over the records of Area before Position. The walk goes
// over the whole area: where damaged bytes are passed over depends on where
// the area ends.
void NoteNamesBefore(ENUMERATION_CURSOR *Cursor, const VARIABLE_READ_CONTEXT &Context,
                     const VARIABLE_STORE_AREA &Area, const UINT8 *Position) {
  if (Cursor == nullptr) {
    return;
  }
  ZeroMem(&Cursor->Met, sizeof(Cursor->Met));
  Cursor->MetAll = TRUE;
  for (const VARIABLE_RECORD &Record : StoreRecords(Area, Context.AuthFormat)) {
    if (Record.Header >= Position) {
      return;
    }
    NoteName(Cursor, Context, Record);
  }
}

// Whether Record, met in Area after every record the cursor's Met was given,
// counts there. A 0x3F record with no 0x3F record of its variable before it
// counts whatever follows, and Met proves most of those without a search.
bool Counts(const VARIABLE_READ_CONTEXT &Context, const VARIABLE_RECORD &Record,
            const VARIABLE_STORE_AREA &Area, const ENUMERATION_CURSOR *Cursor) {
  if (Cursor != nullptr && Cursor->MetAll &&
      Context.Choice == RECORD_CHOICE::FIRST_ADDED_ELSE_LAST_IN_TRANSITION &&
      Record.State == VAR_STATE_ADDED && !MayHoldName(Cursor->Met, Record)) {
    return true;
  }
  return IsCountingRecord(Context, Record, Area);
}

// Whether enumeration returns Record, met in Slot's store.
bool IsEnumerated(const VARIABLE_READ_CONTEXT &Context, const VARIABLE_STORE_LIST &Stores,
                  const VARIABLE_RECORD &Record, UINT32 Slot, const ENUMERATION_CURSOR *Cursor) {
  if (!IsLiveRecord(Record) || !IsVisible(Context, Record) || !HasWellFormedName(Record) ||
      !Counts(Context, Record, Stores.Areas[Slot], Cursor)) {
    return false;
  }
  // The HOB copy of a variable is the one enumerated.
  VARIABLE_FOUND InHob;
  return Slot != VARIABLE_STORE_NV_CACHE ||
         EFI_ERROR(
             FindInArea(Context, Stores.Areas[VARIABLE_STORE_HOB], KeyOfRecord(Record), &InHob));
}

bool SameStores(const VARIABLE_READ_CONTEXT &Context, const VARIABLE_STORE_LIST &Stores,
                const ENUMERATION_CURSOR &Cursor) {
  if (Context.AuthFormat != Cursor.Context.AuthFormat ||
      Context.AtRuntime != Cursor.Context.AtRuntime || Context.Choice != Cursor.Context.Choice) {
    return false;
  }
  for (UINT32 Each = 0; Each < VARIABLE_STORE_SLOT_COUNT; Each++) {
    if (Stores.Areas[Each].Start != Cursor.Stores.Areas[Each].Start ||
        Stores.Areas[Each].End != Cursor.Stores.Areas[Each].End) {
      return false;
    }
  }
  return true;
}

// The cursor as a step finds it: kept when nothing changed since the last
// step, else emptied for these stores.
void Adopt(ENUMERATION_CURSOR *Cursor, const VARIABLE_READ_CONTEXT &Context,
           const VARIABLE_STORE_LIST &Stores) {
  if (Cursor == nullptr || (Cursor->Valid && SameStores(Context, Stores, *Cursor))) {
    return;
  }
  Cursor->Valid = TRUE;
  Cursor->Context = Context;
  Cursor->Stores = Stores;
  Cursor->HasAnswer = FALSE;
  Cursor->MetAll = FALSE;
  Cursor->VolatileNoted = FALSE;
}

// Where a step goes on from the cursor: after its answer, when Previous names
// that answer and its header is as it was. NULL otherwise.
const UINT8 *ResumePoint(const ENUMERATION_CURSOR *Cursor, const VARIABLE_READ_CONTEXT &Context,
                         const VARIABLE_STORE_LIST &Stores, const VARIABLE_KEY &Previous) {
  if (Cursor == nullptr || !Cursor->HasAnswer || Previous.AnyRecord ||
      Cursor->Slot >= VARIABLE_STORE_SLOT_COUNT ||
      Cursor->Answer < Stores.Areas[Cursor->Slot].Start) {
    return nullptr;
  }
  VARIABLE_RECORD Answer;
  if (!ReadRecord(Cursor->Answer, Stores.Areas[Cursor->Slot].End, Context.AuthFormat, &Answer) ||
      CompareMem(Answer.Header, Cursor->AnswerHeader, RecordHeaderSize(Context.AuthFormat)) != 0 ||
      !Matches(Previous, Answer)) {
    return nullptr;
  }
  return Answer.Next;
}

void NoAnswer(ENUMERATION_CURSOR *Cursor) {
  if (Cursor != nullptr) {
    Cursor->HasAnswer = FALSE;
  }
}

// TRUE when the store of slot Earlier holds a live, visible record of
// Record's variable. The volatile store is noted once for every step until
// a store changes.
bool HoldsVariable(ENUMERATION_CURSOR *Cursor, const VARIABLE_READ_CONTEXT &Context,
                   const VARIABLE_STORE_LIST &Stores, UINT32 Earlier,
                   const VARIABLE_RECORD &Record) {
  const VARIABLE_STORE_AREA &Area = Stores.Areas[Earlier];
  if (Earlier == VARIABLE_STORE_VOLATILE) {
    if (!Cursor->VolatileNoted) {
      ZeroMem(&Cursor->InVolatile, sizeof(Cursor->InVolatile));
      for (const VARIABLE_RECORD &Each : StoreRecords(Area, Context.AuthFormat)) {
        if (IsLiveRecord(Each) && IsVisible(Context, Each)) {
          AddName(&Cursor->InVolatile, Each);
        }
      }
      Cursor->VolatileNoted = TRUE;
    }
    if (!MayHoldName(Cursor->InVolatile, Record)) {
      return false;
    }
  }
  VARIABLE_FOUND Found;
  return !EFI_ERROR(FindInArea(Context, Area, KeyOfRecord(Record), &Found));
}

// Leaves the cursor on Answer, met in Slot's store, when a search for its
// name finds it there: no store before Slot holds the variable. A step given
// the name then goes on where a search would have left it.
void Remember(ENUMERATION_CURSOR *Cursor, const VARIABLE_READ_CONTEXT &Context,
              const VARIABLE_STORE_LIST &Stores, UINT32 Slot, const VARIABLE_RECORD &Answer) {
  if (Cursor == nullptr) {
    return;
  }
  NoteName(Cursor, Context, Answer);
  Cursor->HasAnswer = FALSE;
  for (UINT32 Earlier = 0; Earlier < Slot; Earlier++) {
    if (HoldsVariable(Cursor, Context, Stores, Earlier, Answer)) {
      return;
    }
  }
  Cursor->HasAnswer = TRUE;
  Cursor->Slot = Slot;
  Cursor->Answer = Answer.Header;
  CopyMem(Cursor->AnswerHeader, Answer.Header, RecordHeaderSize(Context.AuthFormat));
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
                        const VARIABLE_KEY &Previous, UINT32 *Slot, VARIABLE_RECORD *Record,
                        ENUMERATION_CURSOR *Cursor) {
  UINT32 At = VARIABLE_STORE_VOLATILE;
  const UINT8 *Position = Stores.Areas[At].Start;
  Adopt(Cursor, Context, Stores);
  if (const UINT8 *Resumed = ResumePoint(Cursor, Context, Stores, Previous); Resumed != nullptr) {
    At = Cursor->Slot;
    Position = Resumed;
    if (!Cursor->MetAll) {
      NoteNamesBefore(Cursor, Context, Stores.Areas[At], Position);
    }
  } else if (!Previous.AnyRecord) {
    // Continue after the caller's previous variable. The records before it
    // are noted only once a step goes on from this one's answer: a caller
    // that asks for the same name again and again never pays for them.
    VARIABLE_FOUND Was;
    if (EFI_ERROR(FindInStores(Context, Stores, Previous, &At, &Was))) {
      NoAnswer(Cursor);
      return EFI_INVALID_PARAMETER;
    }
    Position = Was.Record.Next;
    if (Cursor != nullptr) {
      Cursor->MetAll = FALSE;
    }
  } else {
    NoteNamesBefore(Cursor, Context, Stores.Areas[At], Position);
  }
  // Every step moves the position forward inside one record area, or on to
  // the next store, so the loop ends.
  for (;;) {
    VARIABLE_RECORD Candidate;
    while (!NextRecord(Position, Stores.Areas[At].End, Context.AuthFormat, &Candidate)) {
      if (++At == VARIABLE_STORE_SLOT_COUNT) {
        NoAnswer(Cursor);
        return EFI_NOT_FOUND;
      }
      Position = Stores.Areas[At].Start;
      NoteNamesBefore(Cursor, Context, Stores.Areas[At], Position);
    }
    if (IsEnumerated(Context, Stores, Candidate, At, Cursor)) {
      *Slot = At;
      *Record = Candidate;
      Remember(Cursor, Context, Stores, At, Candidate);
      return EFI_SUCCESS;
    }
    NoteName(Cursor, Context, Candidate);
    Position = Candidate.Next;
  }
}

} // namespace StoreFormat
