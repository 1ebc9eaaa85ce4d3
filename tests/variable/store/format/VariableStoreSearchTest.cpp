// The searches of the store format over stores handed to it: which record of
// a variable counts in a store caught in the middle of an update, what a
// damaged store still yields, and the order and rules of enumeration.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/variable/VariableStoreImage.h"
#include "variable/store/format/VariableStoreSearch.h"

using namespace StoreFormat;

namespace {

// The first flag picks the longer record header, the one StoreImage writes when its second
// argument is true; the second flag turns on the runtime rules that hide records. Both contexts
// share one choice rule, so swapping one for the other changes visibility alone.
constexpr VARIABLE_READ_CONTEXT BeforeRuntime = {
    TRUE, FALSE, RECORD_CHOICE::FIRST_ADDED_ELSE_LAST_IN_TRANSITION};
constexpr VARIABLE_READ_CONTEXT AtRuntime = {TRUE, TRUE,
                                             RECORD_CHOICE::FIRST_ADDED_ELSE_LAST_IN_TRANSITION};

// Room for a handful of records: the store header takes 28 of these 512 bytes, and a record with
// the longer header takes 60 plus its name and data. Tests with more records pass a larger size.
constexpr size_t StoreSize = 0x200;

// The offset of the Index-th record of Records in a store made by StoreImage.
size_t OffsetOf(const std::vector<TestRecord> &Records, size_t Index) {
  // Records begin right after the 28-byte store header, so for Index 0 the loop does not run and
  // the answer is 28.
  size_t Offset = 28;
  for (size_t Each = 0; Each < Index; Each++) {
    // The aligned size is needed because the next record starts after the padding. The true
    // selects the longer header, so these offsets do not fit a store of plain records.
    Offset += AlignedRecordSize(Records[Each], true);
  }
  return Offset;
}

// The area points into Store, so Store must outlive it and must not be resized while it is in use.
// The tests build on this: they subtract Store.data() from pointers a search returns, and one
// changes a state byte after the area was made.
VARIABLE_STORE_AREA AreaOf(const Bytes &Store) {
  return StoreArea(Store.data(), Store.size());
}

// Callers use the key within the expression that makes it, so a temporary string passed as Name
// lives as long as the key is needed. Keep it that way when adding calls.
VARIABLE_KEY KeyOf(const std::u16string &Name, const EFI_GUID &Guid = TestVendorGuid) {
  return KeyOfName(Name.c_str(), &Guid);
}

// Cuts each UTF-16 unit down to one char, which loses nothing for the ASCII names used here.
std::string Narrow(const std::u16string &Name) {
  return std::string(Name.begin(), Name.end());
}

std::u16string NameOf(const VARIABLE_RECORD &Record) {
  // NameSize counts bytes and includes the terminator: "V" has NameSize 4, which gives two units,
  // and the cut at the first NUL leaves one.
  std::u16string Name(Record.NameSize / 2, u'\0');
  std::memcpy(Name.data(), Record.Name, Record.NameSize);
  return Name.substr(0, Name.find(u'\0'));
}

// Every variable NextVariable gives, in its order, with the data byte of each.
std::vector<std::string> Enumerate(const VARIABLE_READ_CONTEXT &Context,
                                   const VARIABLE_STORE_LIST &Stores,
                                   ENUMERATION_CURSOR *Cursor = nullptr) {
  std::vector<std::string> Seen;
  VARIABLE_RECORD Record;
  // Slot and Cursor are carried from step to step and belong to one enumeration; NextVariable
  // updates them as it goes.
  UINT32 Slot = 0;
  std::u16string Previous;
  // The empty name of the first round asks for the first variable, and later rounds pass the name
  // just answered. KeyOf fills in TestVendorGuid every time, so the stores enumerated here must
  // hold variables of that GUID.
  while (!EFI_ERROR(NextVariable(Context, Stores, KeyOf(Previous), &Slot, &Record, Cursor))) {
    Previous = NameOf(Record);
    // A record without data is shown as 0, so Data is not read when DataSize is 0.
    Seen.push_back(Narrow(Previous) + "=" + std::to_string(Record.DataSize ? Record.Data[0] : 0));
    if (Seen.size() > 1000) {
      break; // a loop that never ends fails here rather than hanging
    }
  }
  return Seen;
}

// The slots are volatile, HOB and NV, in that order. Null areas stand for stores that are absent,
// which a search has to pass over.
VARIABLE_STORE_LIST NvOnly(const Bytes &Nv) {
  return {{{nullptr, nullptr}, {nullptr, nullptr}, AreaOf(Nv)}};
}

TEST(StoreSearch, TheFirstAddedRecordCountsAndAnEarlierOneInTransitionIsItsOldRecord) {
  struct Case {
    const char *What;
    std::vector<TestRecord> Records;
    int Counts;       // index of the record that counts, -1 for none
    int InTransition; // index of the old record reported beside it, -1 for none
  };
  // Each row lists records in store order and gives indexes into that list. With three in
  // transition, index 2 counts and index 1 is its old record, while index 0 is not reported. The
  // order matters too: a record in transition that follows an added one is neither chosen nor
  // reported, so that row expects 0 and -1.
  const Case Cases[] = {
      {"one added record", {{.Name = u"V", .Data = {1}}}, 0, -1},
      {"replacement interrupted before its new record",
       {{.Name = u"V", .Data = {1}, .State = VAR_STATE_IN_TRANSITION}},
       0,
       -1},
      {"replacement complete, old record not yet deleted",
       {{.Name = u"V", .Data = {1}, .State = VAR_STATE_IN_TRANSITION}, {.Name = u"V", .Data = {2}}},
       1,
       0},
      {"an added record before one in transition",
       {{.Name = u"V", .Data = {1}}, {.Name = u"V", .Data = {2}, .State = VAR_STATE_IN_TRANSITION}},
       0,
       -1},
      {"two in transition: the last one, the earlier its old record",
       {{.Name = u"V", .Data = {1}, .State = VAR_STATE_IN_TRANSITION},
        {.Name = u"V", .Data = {2}, .State = VAR_STATE_IN_TRANSITION}},
       1,
       0},
      {"three in transition: the last one, the one before it its old record",
       {{.Name = u"V", .Data = {1}, .State = VAR_STATE_IN_TRANSITION},
        {.Name = u"V", .Data = {2}, .State = VAR_STATE_IN_TRANSITION},
        {.Name = u"V", .Data = {3}, .State = VAR_STATE_IN_TRANSITION}},
       2,
       1},
      {"two in transition before an added record: the last of them is its old record",
       {{.Name = u"V", .Data = {1}, .State = VAR_STATE_IN_TRANSITION},
        {.Name = u"V", .Data = {2}, .State = VAR_STATE_IN_TRANSITION},
        {.Name = u"V", .Data = {3}}},
       2,
       1},
      {"deleted records do not count",
       {{.Name = u"V", .Data = {1}, .State = VAR_STATE_ADDED & VAR_STATE_DELETED_MASK},
        {.Name = u"V", .Data = {2}, .State = VAR_STATE_IN_TRANSITION & VAR_STATE_DELETED_MASK},
        {.Name = u"V", .Data = {3}}},
       2,
       -1},
      {"a header not yet valid does not count",
       {{.Name = u"V", .Data = {1}, .State = VAR_STATE_HEADER_VALID}},
       -1,
       -1},
      {"only deleted records", {{.Name = u"V", .Data = {1}, .State = 0x3D}}, -1, -1},
      {"another GUID",
       {{.Name = u"V", .Data = {1}, .Guid = OtherVendorGuid}, {.Name = u"V", .Data = {2}}},
       1,
       -1},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    const Bytes Store = StoreImage(Each.Records, true, StoreSize);
    VARIABLE_FOUND Found;
    const EFI_STATUS Status = FindInArea(BeforeRuntime, AreaOf(Store), KeyOf(u"V"), &Found);
    // Found is not looked at when nothing counts, since the search gives it no record.
    if (Each.Counts < 0) {
      EXPECT_EQ(Status, EFI_NOT_FOUND);
      continue;
    }
    ASSERT_EQ(Status, EFI_SUCCESS);
    // Comparing positions rather than data shows exactly which record was chosen, even if two
    // records held the same bytes.
    EXPECT_EQ(Found.Record.Header - Store.data(),
              static_cast<ptrdiff_t>(OffsetOf(Each.Records, static_cast<size_t>(Each.Counts))));
    if (Each.InTransition < 0) {
      EXPECT_EQ(Found.InTransition, nullptr);
    } else {
      EXPECT_EQ(
          Found.InTransition - Store.data(),
          static_cast<ptrdiff_t>(OffsetOf(Each.Records, static_cast<size_t>(Each.InTransition))));
    }
  }
}

TEST(StoreSearch, EachVariableIsEnumeratedOnceByTheRecordThatCounts) {
  const std::vector<TestRecord> Records = {
      {.Name = u"Done", .Data = {1}, .State = VAR_STATE_IN_TRANSITION},
      {.Name = u"Twice", .Data = {6}, .State = VAR_STATE_IN_TRANSITION},
      {.Name = u"Half", .Data = {2}, .State = VAR_STATE_IN_TRANSITION},
      {.Name = u"Done", .Data = {3}},
      {.Name = u"Gone", .Data = {4}, .State = 0x3D},
      {.Name = u"Kept", .Data = {5}},
      {.Name = u"Twice", .Data = {7}, .State = VAR_STATE_IN_TRANSITION},
  };
  // One StoreSize is too small: the seven records need at least 501 bytes before padding, and with
  // the 28-byte header that is 529, more than 512.
  const Bytes Store = StoreImage(Records, true, 2 * StoreSize);
  const VARIABLE_STORE_AREA Area = AreaOf(Store);

  // Whether each record counts for its variable, in store order.
  const bool Counts[] = {false, false, true, true, false, true, true};
  const UINT8 *Position = Area.Start;
  // The walk reads every record, deleted ones included, because ReadRecord checks only that a
  // record is whole. Whether it counts is left to IsCountingRecord, which looks at the other
  // records of the same variable in Area.
  for (size_t Index = 0; Index < Records.size(); Index++) {
    SCOPED_TRACE(Index);
    VARIABLE_RECORD Record;
    // An ASSERT, because Record.Next is the only way on to the following record and means nothing
    // after a failed read.
    ASSERT_TRUE(ReadRecord(Position, Area.End, TRUE, &Record));
    EXPECT_EQ(IsCountingRecord(BeforeRuntime, Record, Area), Counts[Index]);
    Position = Record.Next;
  }

  // A variable takes the place of the record that counts, not of its first record. "Half" at index
  // 2 therefore comes before "Done" at index 3, and "Twice" comes last, by its record at index 6.
  EXPECT_EQ(Enumerate(BeforeRuntime, NvOnly(Store)),
            (std::vector<std::string>{"Half=2", "Done=3", "Kept=5", "Twice=7"}));
}

TEST(StoreSearch, ADamagedStoreYieldsEveryRecordOutsideTheDamageAndNothingPastItsEnd) {
  const std::vector<TestRecord> Records = {
      {.Name = u"A", .Data = {1}}, {.Name = u"B", .Data = {2}}, {.Name = u"C", .Data = {3}}};
  // The damage goes into the middle record, so that there is a whole record on either side: "A"
  // shows that the walk gets as far as the damage, "C" that it gets beyond it.
  const size_t Second = OffsetOf(Records, 1);
  struct Case {
    const char *What;
    size_t Offset; // in the second record
    uint32_t Value;
    int Width;
    std::vector<std::string> Enumerated;
  };
  // Offsets count from the start of the record: StartId at 0, the name size at 36, the data size
  // at 40 and the name at 60. The last row overwrites the terminator of "B", which is the second
  // unit of its name, at 60 + 2.
  const Case Cases[] = {
      // The walk passes over the damaged record to the next whole one.
      {"a bad StartId", 0, 0x55AB, 16, {"A=1", "C=3"}},
      {"a data size past the store's end", 40, StoreSize, 32, {"A=1", "C=3"}},
      {"a name size past the store's end", 36, 0x7FFFFFF0, 32, {"A=1", "C=3"}},
      {"sizes that wrap 32 bits", 36, 0x80000000, 32, {"A=1", "C=3"}},
      {"an unterminated name", 60 + 2, u'x', 16, {"A=1", "C=3"}},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    Bytes Store = StoreImage(Records, true, StoreSize);
    if (Each.Width == 16) {
      Put16(Store, Second + Each.Offset, static_cast<uint16_t>(Each.Value));
    } else {
      Put32(Store, Second + Each.Offset, Each.Value);
      // Rows that damage the name size get a huge data size as well. For 0x80000000 the two sizes
      // add up to 0x100000004, which is 4 in 32 bits, so a bounds check on a 32-bit sum would take
      // the record for a small one.
      if (Each.Offset == 36) {
        Put32(Store, Second + 40, 0x80000004);
      }
    }
    EXPECT_EQ(Enumerate(BeforeRuntime, NvOnly(Store)), Each.Enumerated);
    VARIABLE_FOUND Found;
    // A variable that lies before the damage must be found by name whatever happened to the record
    // after it.
    EXPECT_EQ(FindInArea(BeforeRuntime, AreaOf(Store), KeyOf(u"A"), &Found), EFI_SUCCESS);
  }
}

TEST(StoreSearch, AStoreWhoseSizeClaimsMoreThanItHasIsReadWithinItsBytes) {
  Bytes Store =
      StoreImage({{.Name = u"A", .Data = {1}}, {.Name = u"Cut", .Data = {2}}}, true, StoreSize);
  // Offset 16 holds the size field of the store header. The claim is far larger than the buffer,
  // so the end of the area has to come from the byte count given to AreaOf.
  Put32(Store, 16, 0x7FFFFFFF);
  // "A" takes at least 60 + 4 + 1 bytes from offset 28, so the second record starts at 93 or
  // later. With 132 bytes left in the store, at most 39 of its 60 header bytes remain. The resize
  // comes before any AreaOf call, as it could move or end the bytes an area points to.
  Store.resize(28 + 64 + 40); // the second record's header is cut off
  VARIABLE_FOUND Found;
  EXPECT_EQ(FindInArea(BeforeRuntime, AreaOf(Store), KeyOf(u"A"), &Found), EFI_SUCCESS);
  EXPECT_EQ(FindInArea(BeforeRuntime, AreaOf(Store), KeyOf(u"Cut"), &Found), EFI_NOT_FOUND);
  EXPECT_EQ(Enumerate(BeforeRuntime, NvOnly(Store)), (std::vector<std::string>{"A=1"}));
}

TEST(StoreSearch, StoresAreSearchedInOrderAndTheHobCopyIsTheOneEnumerated) {
  const Bytes Volatile =
      StoreImage({{.Name = u"Vol", .Data = {1}, .Attributes = BsRt}}, true, StoreSize);
  const Bytes Hob = StoreImage({{.Name = u"Both", .Data = {2}}, {.Name = u"HobOnly", .Data = {3}}},
                               true, StoreSize);
  const Bytes Nv = StoreImage({{.Name = u"Both", .Data = {4}}, {.Name = u"NvOnly", .Data = {5}}},
                              true, StoreSize);
  // "Both" is in the HOB store with data 2 and in the NV store with data 4, so the data byte tells
  // which copy a search took.
  const VARIABLE_STORE_LIST Stores = {{AreaOf(Volatile), AreaOf(Hob), AreaOf(Nv)}};

  UINT32 Slot = 0;
  VARIABLE_FOUND Found;
  ASSERT_EQ(FindInStores(BeforeRuntime, Stores, KeyOf(u"Both"), &Slot, &Found), EFI_SUCCESS);
  EXPECT_EQ(Slot, VARIABLE_STORE_HOB);
  EXPECT_EQ(Found.Record.Data[0], 2);
  EXPECT_EQ(FindInStores(BeforeRuntime, Stores, KeyOf(u"Nowhere"), &Slot, &Found), EFI_NOT_FOUND);

  // The NV copy of "Both" is left out because the HOB store has that variable. The enumeration
  // still goes on behind it to "NvOnly".
  EXPECT_EQ(Enumerate(BeforeRuntime, Stores),
            (std::vector<std::string>{"Vol=1", "Both=2", "HobOnly=3", "NvOnly=5"}));
  VARIABLE_RECORD Record;
  // A name that no store holds is an error of the caller and is told apart from the end of an
  // enumeration, which would otherwise look the same to a loop.
  EXPECT_EQ(NextVariable(BeforeRuntime, Stores, KeyOf(u"Nowhere"), &Slot, &Record),
            EFI_INVALID_PARAMETER);
}

TEST(StoreSearch, AtRuntimeRecordsWithoutRuntimeAccessAreInvisible) {
  // "Boot" lacks the runtime attribute, while "Run" has the default attributes of a TestRecord,
  // which include it.
  const Bytes Nv = StoreImage(
      {{.Name = u"Boot", .Data = {1}, .Attributes = NvBs}, {.Name = u"Run", .Data = {2}}}, true,
      StoreSize);
  VARIABLE_FOUND Found;
  EXPECT_EQ(FindInArea(BeforeRuntime, AreaOf(Nv), KeyOf(u"Boot"), &Found), EFI_SUCCESS);
  EXPECT_EQ(FindInArea(AtRuntime, AreaOf(Nv), KeyOf(u"Boot"), &Found), EFI_NOT_FOUND);
  // The hidden record is skipped rather than ending the enumeration, although it is the first in
  // the store.
  EXPECT_EQ(Enumerate(AtRuntime, NvOnly(Nv)), (std::vector<std::string>{"Run=2"}));
  EXPECT_EQ(Enumerate(BeforeRuntime, NvOnly(Nv)), (std::vector<std::string>{"Boot=1", "Run=2"}));
}

TEST(StoreSearch, PlainRecordsAreReadWithTheirOwnHeader) {
  const Bytes Nv = StoreImage({{.Name = u"P", .Data = {7, 8}}}, false, StoreSize);
  const VARIABLE_READ_CONTEXT Plain = {FALSE, FALSE,
                                       RECORD_CHOICE::FIRST_ADDED_ELSE_LAST_IN_TRANSITION};
  VARIABLE_FOUND Found;
  ASSERT_EQ(FindInArea(Plain, AreaOf(Nv), KeyOf(u"P"), &Found), EFI_SUCCESS);
  // The data follows the 28-byte store header, the 32-byte plain record header and the 4 bytes of
  // "P" with its terminator, at offset 64.
  EXPECT_EQ(Found.Record.Data - Nv.data(), 28 + 32 + 4);
  // The header layout comes from the context. Reading the same bytes with the longer header must
  // find nothing rather than a record with misplaced fields.
  EXPECT_EQ(FindInArea(BeforeRuntime, AreaOf(Nv), KeyOf(u"P"), &Found), EFI_NOT_FOUND);
}

// "V000", "V001", ...: enough names that some share a bit of a cursor's filter.
std::vector<TestRecord> ManyNames(size_t Count) {
  std::vector<TestRecord> Records;
  for (size_t Index = 0; Index < Count; Index++) {
    // Adding 1000 and dropping the first digit pads with zeros: 7 becomes "1007" and then "007".
    // Names stay distinct for a Count of up to 1000.
    const std::string Digits = std::to_string(1000 + Index).substr(1);
    // The data byte wraps at 256, so V000 and V256 both hold 0; the names are what tells the
    // records apart.
    Records.push_back({.Name = u"V" + std::u16string(Digits.begin(), Digits.end()),
                       .Data = {static_cast<uint8_t>(Index)}});
  }
  return Records;
}

TEST(StoreSearch, AnEnumerationWithACursorGivesWhatOneWithoutGives) {
  std::vector<TestRecord> Crowded = ManyNames(300);
  // Second records of variables far before them: neither counts.
  Crowded.push_back({.Name = u"V007", .Data = {1}});
  // This record is in transition and V250 was added earlier, so the earlier one counts. The late
  // V007 is an added record, but the first added one wins.
  Crowded.push_back({.Name = u"V250", .Data = {2}, .State = VAR_STATE_IN_TRANSITION});
  struct Case {
    const char *What;
    VARIABLE_READ_CONTEXT Context;
    std::vector<TestRecord> Volatile, Hob, Nv;
    size_t Names; // 0: not counted
  };
  const Case Cases[] = {
      {"a second added record after other variables",
       BeforeRuntime,
       {},
       {},
       {{.Name = u"X", .Data = {1}},
        {.Name = u"A", .Data = {2}},
        {.Name = u"X", .Data = {3}},
        {.Name = u"B", .Data = {4}}},
       3},
      {"replacements interrupted at every point",
       BeforeRuntime,
       {},
       {},
       {{.Name = u"Done", .Data = {1}, .State = VAR_STATE_IN_TRANSITION},
        {.Name = u"Twice", .Data = {6}, .State = VAR_STATE_IN_TRANSITION},
        {.Name = u"Half", .Data = {2}, .State = VAR_STATE_IN_TRANSITION},
        {.Name = u"Done", .Data = {3}},
        {.Name = u"Gone", .Data = {4}, .State = 0x3D},
        {.Name = u"Kept", .Data = {5}},
        {.Name = u"Twice", .Data = {7}, .State = VAR_STATE_IN_TRANSITION}},
       4},
      // The first record is invisible at run time, so the second one counts.
      {"at run time, a record without runtime access before one with it",
       AtRuntime,
       {},
       {},
       {{.Name = u"X", .Data = {1}, .Attributes = NvBs},
        {.Name = u"A", .Data = {2}},
        {.Name = u"X", .Data = {3}},
        {.Name = u"X", .Data = {4}}},
       2},
      // An answer a search for its name does not find: the volatile copy
      // is found first, so the next step goes on from there (and the
      // enumeration goes round; the service never keeps a variable in both).
      {"a variable in the volatile and the NV store",
       BeforeRuntime,
       {{.Name = u"All", .Data = {1}, .Attributes = BsRt}, {.Name = u"Vol", .Data = {2}}},
       {{.Name = u"Hob", .Data = {3}}, {.Name = u"Both", .Data = {4}}},
       {{.Name = u"Nv", .Data = {5}},
        {.Name = u"Both", .Data = {6}},
        {.Name = u"All", .Data = {7}}},
       0},
      {"three hundred names and two late records of early variables",
       BeforeRuntime,
       {},
       {},
       Crowded,
       300},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    const Bytes Volatile = StoreImage(Each.Volatile, true, StoreSize);
    const Bytes Hob = StoreImage(Each.Hob, true, StoreSize);
    // The NV store has to hold the crowded case: 302 records of at least 71 bytes each come to
    // 21442, well within 0x8000.
    const Bytes Nv = StoreImage(Each.Nv, true, 0x8000);
    const VARIABLE_STORE_LIST Stores = {{AreaOf(Volatile), AreaOf(Hob), AreaOf(Nv)}};
    const std::vector<std::string> Without = Enumerate(Each.Context, Stores);
    // The fixed count guards against both enumerations being wrong in the same way, for example
    // both empty. It is left out for the case that goes round, whose length is set by the limit in
    // Enumerate.
    if (Each.Names != 0) {
      EXPECT_EQ(Without.size(), Each.Names);
    }
    // Cleared once and then kept for the whole enumeration, since what it remembers comes from the
    // earlier steps over the same stores.
    ENUMERATION_CURSOR Cursor = {};
    EXPECT_EQ(Enumerate(Each.Context, Stores, &Cursor), Without);
    // The case that goes round depends on where Enumerate stops. After "All=1" it repeats Vol,
    // Hob, Both, Nv, All, so entry 1001 is "All=7", the answer a search by name does not find, and
    // no answer is kept for it. Another limit or more variables would stop it elsewhere and could
    // fail here.
    EXPECT_FALSE(Cursor.HasAnswer) << "none at the end";
  }
}

// The cursor's own checks, for a caller that changed the store and did not
// clear it; and a step given another name than the answer.
TEST(StoreSearch, ACursorIsLeftForAFreshSearchWhenTheStepIsNotTheNextOne) {
  const std::vector<TestRecord> Records = {{.Name = u"X", .Data = {1}},
                                           {.Name = u"A", .Data = {2}},
                                           {.Name = u"X", .Data = {3}},
                                           {.Name = u"B", .Data = {4}},
                                           {.Name = u"C", .Data = {5}}};
  struct Case {
    const char *What;
    std::u16string Asked; // the name of the step after the one answering "A"
    size_t Changed;       // offset of a state byte set to 0x3C after that answer, or 0
    EFI_STATUS Status;
    std::string Answer;
  };
  // The state byte is at offset 2 of a record, after the 16-bit StartId.
  const size_t StateOfA = OffsetOf(Records, 1) + 2;
  const size_t StateOfX = OffsetOf(Records, 0) + 2;
  // The expected answers follow from a search by name. "X" is found at index 0 and leads to "A";
  // once that record is deleted, "X" is found at index 2 and leads to "B". "A" has no second
  // record, so after its deletion the name is unknown.
  const Case Cases[] = {
      {"the answer's own name", u"A", 0, EFI_SUCCESS, "B"},
      {"an earlier name", u"X", 0, EFI_SUCCESS, "A"},
      {"a later name", u"B", 0, EFI_SUCCESS, "C"},
      {"the answer deleted since", u"A", StateOfA, EFI_INVALID_PARAMETER, ""},
      // Its second record counts now, and the step goes on from there.
      {"an earlier variable's first record deleted since", u"X", StateOfX, EFI_SUCCESS, "B"},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    Bytes Store = StoreImage(Records, true, StoreSize);
    const VARIABLE_STORE_LIST Stores = NvOnly(Store);
    ENUMERATION_CURSOR Cursor = {};
    UINT32 Slot = 0;
    VARIABLE_RECORD Record;
    // This step fills the cursor: it starts from "X" and answers "A", so the next step can be
    // tried against a remembered answer.
    ASSERT_EQ(NextVariable(BeforeRuntime, Stores, KeyOf(u"X"), &Slot, &Record, &Cursor),
              EFI_SUCCESS);
    ASSERT_EQ(NameOf(Record), u"A");
    EXPECT_TRUE(Cursor.HasAnswer);
    EXPECT_EQ(Cursor.Answer, Record.Header);
    if (Each.Changed != 0) {
      // Written straight into the bytes that Stores points to, with the cursor left as it was,
      // which is the situation the cursor has to notice by itself.
      Store[Each.Changed] = 0x3C;
    }
    EXPECT_EQ(NextVariable(BeforeRuntime, Stores, KeyOf(Each.Asked), &Slot, &Record, &Cursor),
              Each.Status);
    if (Each.Status == EFI_SUCCESS) {
      EXPECT_EQ(Narrow(NameOf(Record)), Each.Answer);
    }
    // A step that succeeds leaves its new answer in the cursor, and one that fails must not leave
    // the old answer behind.
    EXPECT_EQ(Cursor.HasAnswer, Each.Status == EFI_SUCCESS);
  }
}

} // namespace
