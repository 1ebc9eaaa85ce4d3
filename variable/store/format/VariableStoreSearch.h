// Finding variables in a list of stores and stepping through them in
// enumeration order: the rules by which the variable service answers
// GetVariable and GetNextVariableName, over stores it is handed. It keeps no
// state of its own: what a search depends on comes in a VARIABLE_READ_CONTEXT,
// and what an enumeration remembers between its steps in a cursor the caller
// holds.
//
// The list is searched in its order (volatile, HOB, NV), so a variable
// present in several stores is seen in the first. Within a store, which of a
// variable's live records counts is the context's RECORD_CHOICE. At run time
// records without EFI_VARIABLE_RUNTIME_ACCESS are invisible.
//
// A name matches a record when both are the same NUL-terminated string: the
// name's size (terminator included) equals the record's NameSize and the
// bytes are equal.
#pragma once

#include "EfiGuid.h"
#include "EfiStatus.h"
#include "variable/store/format/VariableStoreFormat.h"

namespace StoreFormat {

// Which of a variable's live records (state 0x3F or 0x3E) in one store is
// the variable.
enum class RECORD_CHOICE : UINT8 {
  // The first record in 0x3F; without one, the last in 0x3E: a replacement
  // interrupted after its old record was marked and before its new one was
  // complete.
  FIRST_ADDED_ELSE_LAST_IN_TRANSITION,
};

// What a read of the stores depends on.
struct VARIABLE_READ_CONTEXT {
  BOOLEAN AuthFormat; // records use the authenticated header
  BOOLEAN AtRuntime;  // records without runtime access are invisible
  RECORD_CHOICE Choice;
};

// The stores in search order; an absent store has an empty area.
enum VARIABLE_STORE_SLOT : UINT32 {
  VARIABLE_STORE_VOLATILE = 0,
  VARIABLE_STORE_HOB = 1,
  VARIABLE_STORE_NV_CACHE = 2,
  VARIABLE_STORE_SLOT_COUNT = 3,
};
struct VARIABLE_STORE_LIST {
  VARIABLE_STORE_AREA Areas[VARIABLE_STORE_SLOT_COUNT];
};

// What a search looks for: one name (its bytes, terminator included) and
// GUID, or (AnyRecord) every record.
struct VARIABLE_KEY {
  const UINT8 *Name;
  UINTN NameSize;
  const EFI_GUID *Guid;
  bool AnyRecord;
};

// The key of a NUL-terminated name: every record for an empty name.
VARIABLE_KEY KeyOfName(const CHAR16 *Name, const EFI_GUID *Guid);

// The key of a record's own name and GUID.
VARIABLE_KEY KeyOfRecord(const VARIABLE_RECORD &Record);

// Bytes of a NUL-terminated UTF-16 name, the terminator included.
UINTN VariableNameSize(const CHAR16 *Name);

// TRUE when the record's name is one NUL-terminated string filling its NameSize.
bool HasWellFormedName(const VARIABLE_RECORD &Record);

// TRUE when the record is in state 0x3F or 0x3E.
bool IsLiveRecord(const VARIABLE_RECORD &Record);

// A search's result in one store: the record that counts, and the 0x3E
// record of the same variable met last before it (NULL when there is none):
// the old record of a replacement that was interrupted, which an update of
// the variable deletes first, so that a variable never has two.
struct VARIABLE_FOUND {
  VARIABLE_RECORD Record;
  const UINT8 *InTransition;
};

// Searches one store's area for Key.
//   EFI_SUCCESS: *Found is set.
//   EFI_NOT_FOUND: no live, visible record matches.
[[nodiscard]] EFI_STATUS FindInArea(const VARIABLE_READ_CONTEXT &Context,
                                    const VARIABLE_STORE_AREA &Area, const VARIABLE_KEY &Key,
                                    VARIABLE_FOUND *Found);

// TRUE when Record, met in Area, is the record of its variable that counts
// there. Every other live record of the variable is an old one: reads,
// enumeration and reclaim all pass it over.
bool IsCountingRecord(const VARIABLE_READ_CONTEXT &Context, const VARIABLE_RECORD &Record,
                      const VARIABLE_STORE_AREA &Area);

// Searches the stores in order; *Slot receives the store it was found in.
//   EFI_SUCCESS, EFI_NOT_FOUND.
[[nodiscard]] EFI_STATUS FindInStores(const VARIABLE_READ_CONTEXT &Context,
                                      const VARIABLE_STORE_LIST &Stores, const VARIABLE_KEY &Key,
                                      UINT32 *Slot, VARIABLE_FOUND *Found);

// A set of names (with their GUIDs) that may say it holds a name it does
// not, never that it lacks one it holds. At most a few hundred records fit in
// a store, so it seldom errs.
inline constexpr UINT32 NAME_FILTER_BITS = 4096;
struct NAME_FILTER {
  UINT32 Bits[NAME_FILTER_BITS / 32];
};

// What an enumeration remembers from one step to the next, kept by the
// caller, so that the step after an answer neither searches for the name it
// is given nor searches from the store's start for every record it passes:
// the whole enumeration then reads each record about once. It changes no
// answer. A step goes on from the answer only when it is given that answer's
// name, and the answer's header is as it was; otherwise it searches afresh.
struct ENUMERATION_CURSOR {
  // Cleared by whoever writes or moves a store, or changes what a search
  // sees: what the cursor holds is then forgotten. The answer's header check
  // cannot see a record changed elsewhere in the store.
  BOOLEAN Valid;
  VARIABLE_READ_CONTEXT Context; // what the rest was seen with
  VARIABLE_STORE_LIST Stores;
  // The last answer, when a search for its name finds that record.
  BOOLEAN HasAnswer;
  UINT32 Slot;
  const UINT8 *Answer;
  UINT8 AnswerHeader[sizeof(AUTH_VARIABLE_RECORD_HEADER)];
  // When MetAll: the names of the visible 0x3F records of Slot's store up to
  // the answer, the answer included. A 0x3F record whose name is not in Met
  // has no 0x3F record before it, so it is the one that counts. A step that
  // searched for its name leaves Met to the step that goes on from it.
  BOOLEAN MetAll;
  NAME_FILTER Met;
  // When VolatileNoted: the names of the live, visible records of the
  // volatile store, which a search for an answer of another store would
  // find first.
  BOOLEAN VolatileNoted;
  NAME_FILTER InVolatile;
};

// The enumeration step: *Record receives the variable after Previous (the
// first one for a key of every record) and *Slot its store. Each variable
// is given once, by the record that counts: its old records, records whose
// names are not well formed (no request can name them) and NV records of a
// variable the HOB store holds are stepped over. With a Cursor the step
// goes on from it when it can, and leaves it on the answer (without one when
// there is none, or when a search for the answer's name finds another
// record).
//   EFI_SUCCESS, EFI_NOT_FOUND (no more variables),
//   EFI_INVALID_PARAMETER (Previous names no variable).
[[nodiscard]] EFI_STATUS NextVariable(const VARIABLE_READ_CONTEXT &Context,
                                      const VARIABLE_STORE_LIST &Stores,
                                      const VARIABLE_KEY &Previous, UINT32 *Slot,
                                      VARIABLE_RECORD *Record,
                                      ENUMERATION_CURSOR *Cursor = nullptr);

} // namespace StoreFormat
