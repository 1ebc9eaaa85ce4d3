// Finding variables across the three stores, GetVariable and enumeration.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/variable/VariableServiceFixture.h"
#include "variable/store/Reclaim.h"

using namespace Ostrel;

namespace {

class VariableLookupTest : public VariableServiceTest {};

TEST_F(VariableLookupTest, StoresAreSearchedVolatileThenHobThenNv) {
  Start({.Nv = {{.Name = u"All", .Data = {3}},
                {.Name = u"HobNv", .Data = {3}},
                {.Name = u"NvOnly", .Data = {3}}},
         .Volatile = {{.Name = u"All", .Data = {1}, .Attributes = BsRt}},
         .Hob = std::vector<TestRecord>{{.Name = u"All", .Data = {2}},
                                        {.Name = u"HobNv", .Data = {2}}}});
  struct Case {
    std::u16string Name;
    uint8_t Value;
    BOOLEAN Volatile;
  };
  const Case Cases[] = {{u"All", 1, TRUE}, {u"HobNv", 2, FALSE}, {u"NvOnly", 3, FALSE}};
  for (const Case &Each : Cases) {
    EXPECT_EQ(Get(Each.Name).Data, Bytes{Each.Value});
    VARIABLE_POSITION Position;
    ASSERT_EQ(FindVariable(Each.Name.c_str(), &TestVendorGuid, &Position, RUNTIME_CHECK::APPLIED),
              EFI_SUCCESS);
    EXPECT_EQ(Position.Volatile, Each.Volatile);
  }
  // The GUID is part of the variable's identity.
  EXPECT_EQ(Get(u"NvOnly", OtherVendorGuid).Status, EFI_NOT_FOUND);
  VARIABLE_POSITION Position;
  EXPECT_EQ(FindVariable(u"All", nullptr, &Position, RUNTIME_CHECK::APPLIED),
            EFI_INVALID_PARAMETER);
}

TEST_F(VariableLookupTest, AnAddedRecordWinsOverOneInTransition) {
  struct Case {
    const char *What;
    std::vector<TestRecord> Records;
    EFI_STATUS Status;
    uint8_t Value;
    int InTransition; // index of the record expected there, or -1
  };
  auto R = [](uint8_t Value, UINT8 RecordState) {
    return TestRecord{.Name = u"Var", .Data = {Value}, .State = RecordState};
  };
  const Case Cases[] = {
      {"0x3E then 0x3F", {R(1, 0x3E), R(2, 0x3F)}, EFI_SUCCESS, 2, 0},
      {"0x3E alone", {R(1, 0x3E)}, EFI_SUCCESS, 1, -1},
      {"0x3F then 0x3E", {R(1, 0x3F), R(2, 0x3E)}, EFI_SUCCESS, 1, -1},
      {"two 0x3E: the earlier is the old record", {R(1, 0x3E), R(2, 0x3E)}, EFI_SUCCESS, 2, 0},
      {"deleted, half-written", {R(1, 0x3D), R(2, 0x3C), R(3, 0x7F)}, EFI_NOT_FOUND, 0, -1},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    Start({.Nv = Each.Records});
    const ReadBack Read = Get(u"Var");
    EXPECT_EQ(Read.Status, Each.Status);
    if (Each.Status != EFI_SUCCESS) {
      continue;
    }
    EXPECT_EQ(Read.Data, Bytes{Each.Value});
    VARIABLE_POSITION Position;
    ASSERT_EQ(FindVariable(u"Var", &TestVendorGuid, &Position, RUNTIME_CHECK::APPLIED),
              EFI_SUCCESS);
    const std::vector<StoredRecord> Stored = NvRecords();
    UINT8 *Cache = reinterpret_cast<UINT8 *>(gNvVariableCache);
    EXPECT_EQ(Position.InTransition,
              Each.InTransition < 0 ? nullptr : Cache + Stored[Each.InTransition].Offset);
  }
}

TEST_F(VariableLookupTest, AtRuntimeOnlyRuntimeVariablesAreVisible) {
  Start(
      {.Nv = {{.Name = u"Boot", .Data = {1}, .Attributes = NvBs}, {.Name = u"Both", .Data = {2}}}});
  gAtRuntime = TRUE;
  EXPECT_EQ(Get(u"Boot").Status, EFI_NOT_FOUND);
  EXPECT_EQ(Get(u"Both").Data, Bytes{2});
  EXPECT_EQ(Enumerate(), std::vector<std::u16string>{u"Both"});
  VARIABLE_POSITION Position;
  EXPECT_EQ(FindVariable(u"Boot", &TestVendorGuid, &Position, RUNTIME_CHECK::IGNORED), EFI_SUCCESS);
}

TEST_F(VariableLookupTest, GetVariableReportsSizesAndAttributesAsTheRulesSay) {
  Start({.Nv = {{.Name = u"Four", .Data = {1, 2, 3, 4}, .Attributes = NvBsRt}}});
  struct Case {
    const char *What;
    UINTN DataSize;
    bool WithData;
    EFI_STATUS Status;
    UINTN SizeAfter;
    UINT32 AttributesAfter;
  };
  const Case Cases[] = {
      {"size query", 0, false, EFI_BUFFER_TOO_SMALL, 4, NvBsRt},
      {"buffer too small", 3, true, EFI_BUFFER_TOO_SMALL, 4, NvBsRt},
      {"large enough without a buffer", 4, false, EFI_INVALID_PARAMETER, 4, 0xAAAA},
      {"exact", 4, true, EFI_SUCCESS, 4, NvBsRt},
      {"larger", 100, true, EFI_SUCCESS, 4, NvBsRt},
  };
  for (const Case &Each : Cases) {
    Bytes Data(100, 0xEE);
    UINTN Size = Each.DataSize;
    UINT32 Attributes = 0xAAAA;
    EXPECT_EQ(GetVariable(u"Four", &TestVendorGuid, &Attributes, &Size,
                          Each.WithData ? Data.data() : nullptr),
              Each.Status)
        << Each.What;
    EXPECT_EQ(Size, Each.Status == EFI_INVALID_PARAMETER ? Each.DataSize : Each.SizeAfter)
        << Each.What;
    EXPECT_EQ(Attributes, Each.AttributesAfter) << Each.What;
    EXPECT_EQ(Bytes(Data.begin(), Data.begin() + 5),
              Each.Status == EFI_SUCCESS ? (Bytes{1, 2, 3, 4, 0xEE}) : Bytes(5, 0xEE))
        << Each.What;
  }

  UINTN Size = 10;
  UINT32 Attributes = 0;
  Bytes Data(10);
  EXPECT_EQ(GetVariable(nullptr, &TestVendorGuid, &Attributes, &Size, Data.data()),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariable(u"Four", nullptr, &Attributes, &Size, Data.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariable(u"Four", &TestVendorGuid, &Attributes, nullptr, Data.data()),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariable(u"", &TestVendorGuid, &Attributes, &Size, Data.data()), EFI_NOT_FOUND);
  EXPECT_EQ(GetVariable(u"Four", &TestVendorGuid, nullptr, &Size, Data.data()), EFI_SUCCESS);
  Size = 10;
  EXPECT_EQ(GetVariable(u"Gone", &TestVendorGuid, &Attributes, &Size, Data.data()), EFI_NOT_FOUND);
  EXPECT_EQ(Size, 10u) << "nothing is written for a missing variable";
}

TEST_F(VariableLookupTest, EnumerationRunsVolatileThenHobThenNvWithoutHobDuplicates) {
  // N2's replacement was interrupted: its old record (0x3E) comes before
  // other variables and its new one (0x3F) after them.
  Start({.Nv = {{.Name = u"N2", .Data = {1}, .State = 0x3E},
                {.Name = u"N1", .Data = {1}},
                {.Name = u"Shared", .Data = {1}},
                {.Name = u"Gone", .Data = {1}, .State = 0x3D},
                {.Name = u"N2", .Data = {2}},
                {.Name = u"Other", .Data = {1}, .Guid = OtherVendorGuid}},
         .Volatile = {{.Name = u"Interrupted", .Data = {1}, .Attributes = BsRt, .State = 0x3E},
                      {.Name = u"V1", .Data = {1}, .Attributes = BsRt}},
         .Hob = std::vector<TestRecord>{{.Name = u"H1", .Data = {1}},
                                        {.Name = u"Shared", .Data = {2}}}});
  EFI_STATUS Ended = EFI_SUCCESS;
  const std::vector<std::u16string> Expected = {u"Interrupted", u"V1", u"H1",   u"Shared",
                                                u"N1",          u"N2", u"Other"};
  EXPECT_EQ(Enumerate(&Ended), Expected);
  EXPECT_EQ(Ended, EFI_NOT_FOUND);
}

TEST_F(VariableLookupTest, ATooSmallNameBufferDoesNotAdvanceTheEnumeration) {
  Start({.Nv = {{.Name = u"A", .Data = {1}}, {.Name = u"LongerName", .Data = {1}}}});
  CHAR16 Name[32] = u"A";
  EFI_GUID Guid = TestVendorGuid;
  UINTN Size = 4;
  ASSERT_EQ(GetNextVariableName(&Size, Name, &Guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 22u);
  EXPECT_EQ(std::u16string(Name), u"A") << "name untouched";

  Size = sizeof(Name);
  ASSERT_EQ(GetNextVariableName(&Size, Name, &Guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Name), u"LongerName");
  EXPECT_EQ(Size, 22u);
  Size = sizeof(Name);
  EXPECT_EQ(GetNextVariableName(&Size, Name, &Guid), EFI_NOT_FOUND);
}

TEST_F(VariableLookupTest, GetNextVariableNameRefusesBadArguments) {
  Start({.Nv = {{.Name = u"A", .Data = {1}}}});
  struct Case {
    const char *What;
    std::u16string Buffer; // the buffer's characters, terminator included or not
    UINTN Size;
  };
  const Case Cases[] = {
      {"size 1 holds no character", std::u16string(1, 0), 1},
      {"no terminator in the buffer", u"AB", 4},
      {"a name that is no variable", std::u16string(u"Nope\0", 5), 10},
  };
  for (const Case &Each : Cases) {
    std::u16string Buffer = Each.Buffer;
    EFI_GUID Guid = TestVendorGuid;
    UINTN Size = Each.Size;
    EXPECT_EQ(GetNextVariableName(&Size, Buffer.data(), &Guid), EFI_INVALID_PARAMETER) << Each.What;
    EXPECT_EQ(Size, Each.Size) << Each.What;
  }
  CHAR16 Name[4] = {};
  EFI_GUID Guid = {};
  UINTN Size = sizeof(Name);
  EXPECT_EQ(GetNextVariableName(nullptr, Name, &Guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetNextVariableName(&Size, nullptr, &Guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetNextVariableName(&Size, Name, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(VariableLookupTest, RecordsWithMalformedNamesAreNotEnumerated) {
  // Names that are not one terminated string could never be asked for again;
  // handing them out would stop the enumeration at them.
  Start({.Nv = {{.Name = u"A", .Data = {1}},
                {.Name = std::u16string(u"B\0C", 3), .Data = {1}},
                {.Name = u"D", .Data = {1}}}});
  // An unterminated name: its last character overwritten.
  const size_t Unterminated = NvRecords()[2].Offset;
  Put16(NvCopy, NvHeaderLength + Unterminated + 60 + 2, u'X');
  EXPECT_EQ(Enumerate(), std::vector<std::u16string>{u"A"});
}

// A client's walk with something done after one of its answers: every step
// answers as a step without the cursor does, the cursor is kept from one
// answer to the next, and whatever may change the stores forgets it.
TEST_F(VariableLookupTest, EachStepAnswersAsOneWithoutTheCursorWhateverHappensBetween) {
  const std::vector<uint8_t> Data = {9};
  const auto Write = [&](const CHAR16 *Name, UINT32 Attributes, size_t Size) {
    return [=] {
      EXPECT_EQ(
          SetVariable(Name, &TestVendorGuid, Attributes, Size, const_cast<uint8_t *>(&Data[0])),
          EFI_SUCCESS);
    };
  };
  const auto Ask = [](const CHAR16 *Previous, UINTN BufferSize, EFI_STATUS Answered) {
    return [=] {
      UINTN Size = BufferSize;
      CHAR16 Name[32] = {};
      std::memcpy(Name, Previous, VariableNameSize(Previous));
      EFI_GUID Guid = TestVendorGuid;
      EXPECT_EQ(GetNextVariableName(&Size, Name, &Guid), Answered);
    };
  };
  // What becomes of the cursor left on the answer.
  enum class Cursor { KEPT, MOVED, FORGOTTEN };
  struct Case {
    const char *What;
    std::u16string After; // the answer after which Between runs
    std::function<void()> Between;
    Cursor Then;
  };
  const Case Cases[] = {
      {"nothing", u"N2", [] {}, Cursor::KEPT},
      {"the answer replaced", u"N2", Write(u"N2", NvBsRt, 1), Cursor::FORGOTTEN},
      {"the answer deleted", u"N2", Write(u"N2", 0, 0), Cursor::FORGOTTEN},
      {"a variable before the answer deleted", u"N3", Write(u"N1", 0, 0), Cursor::FORGOTTEN},
      {"a new variable", u"N2", Write(u"New", NvBsRt, 1), Cursor::FORGOTTEN},
      {"a new volatile variable", u"V1", Write(u"V3", BsRt, 1), Cursor::FORGOTTEN},
      {"a request naming another variable", u"N3", Ask(u"N1", 64, EFI_SUCCESS), Cursor::MOVED},
      {"a request too small for its answer", u"N2", Ask(u"N2", 6, EFI_BUFFER_TOO_SMALL),
       Cursor::MOVED},
      {"a reclaim of the volatile store", u"V2",
       [] { EXPECT_EQ(Reclaim(VARIABLE_STORE_KIND::VOLATILE, RECLAIM_ONLY), EFI_SUCCESS); },
       Cursor::FORGOTTEN},
      {"run time", u"N1", [] { ExitBootServices(); }, Cursor::FORGOTTEN},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    Start({.Nv = {{.Name = u"N1", .Data = {1}},
                  {.Name = u"Gone", .Data = {1}, .State = 0x3D},
                  {.Name = u"N2", .Data = {2}},
                  {.Name = u"Boot", .Data = {3}, .Attributes = NvBs},
                  {.Name = u"N3", .Data = {4}}},
           .Volatile = {{.Name = u"Old", .Data = {1}, .Attributes = BsRt, .State = 0x3D},
                        {.Name = u"V1", .Data = {1}, .Attributes = BsRt},
                        {.Name = u"V2", .Data = {2}, .Attributes = BsRt}}});
    CHAR16 Name[32] = {};
    EFI_GUID Guid = {};
    bool Ran = false;
    for (size_t Step = 0; Step < 20; Step++) {
      VARIABLE_RECORD Expected;
      const EFI_STATUS Without = GetNextRecord(Name, &Guid, &Expected, TRUE);
      UINTN Size = sizeof(Name);
      ASSERT_EQ(GetNextVariableName(&Size, Name, &Guid), Without) << "step " << Step;
      if (Without != EFI_SUCCESS) {
        EXPECT_FALSE(gEnumerationCursor.HasAnswer);
        break;
      }
      EXPECT_EQ(Size, Expected.NameSize);
      EXPECT_EQ(std::memcmp(Name, Expected.Name, Expected.NameSize), 0) << "step " << Step;
      EXPECT_TRUE(gEnumerationCursor.Valid && gEnumerationCursor.HasAnswer);
      if (!Ran && Name == Each.After) {
        Ran = true;
        const StoreFormat::ENUMERATION_CURSOR Kept = gEnumerationCursor;
        Each.Between();
        EXPECT_EQ(gEnumerationCursor.Valid, Each.Then != Cursor::FORGOTTEN);
        if (Each.Then != Cursor::FORGOTTEN) {
          EXPECT_TRUE(gEnumerationCursor.HasAnswer);
          EXPECT_EQ(gEnumerationCursor.Answer == Kept.Answer, Each.Then == Cursor::KEPT);
        }
      }
    }
    EXPECT_TRUE(Ran);
  }
}

// Store images with every kind of damage, each in a buffer of exactly its
// size, walked through the service's own searches as the HOB store.
class HostileStoreTest : public VariableServiceTest {};

TEST_F(HostileStoreTest, WalksStopInsideTheStoreAndFindTheValidRecords) {
  struct Case {
    const char *What;
    Bytes Image;
    std::vector<std::u16string> Found;
    std::vector<std::u16string> Missing;
  };
  std::vector<Case> Cases;
  {
    // A 0x7F record that is complete is skipped but walked over; an unfinished
    // header with a wild size leads the walk into stray bytes, past which it
    // salvages the well-formed record that ends the store.
    Bytes Image = StoreImage({{.Name = u"A", .Data = {1}},
                              {.Name = u"B", .Data = {2}, .State = 0x7F},
                              {.Name = u"C", .Data = {3}},
                              {.Name = u"D", .Data = Bytes(8, 4), .State = 0xFF},
                              {.Name = u"E", .Data = {5}}},
                             true, 0x200);
    const size_t D = 28 + 3 * 68;
    Put32(Image, D + 36, 0x7FFFFFF0);
    std::memcpy(&Image[D + 60], "stray!", 6);
    Cases.push_back({"half-written records and stray bytes", Image, {u"A", u"C", u"E"}, {u"B"}});
  }
  {
    // A data size that points past the end: the record is not taken, and
    // nothing after it is read.
    Bytes Image =
        StoreImage({{.Name = u"A", .Data = {1}}, {.Name = u"Long", .Data = {2}}}, true, 0x100);
    Put32(Image, 28 + 68 + 40, 0x100);
    Cases.push_back({"length past the end", Image, {u"A"}, {u"Long"}});
  }
  {
    // Sizes that wrap 32 bits when added.
    Bytes Image =
        StoreImage({{.Name = u"A", .Data = {1}}, {.Name = u"Wrap", .Data = {2}}}, true, 0x100);
    Put32(Image, 28 + 68 + 36, 0x80000000);
    Put32(Image, 28 + 68 + 40, 0x80000004);
    Cases.push_back({"sizes that wrap", Image, {u"A"}, {u"Wrap"}});
  }
  {
    // The header claims far more than the buffer holds, and the last record's
    // header is cut off by the buffer's end.
    Bytes Image =
        StoreImage({{.Name = u"A", .Data = {1}}, {.Name = u"Cut", .Data = {2}}}, true, 0x100);
    Put32(Image, 16, 0x7FFFFFFF);
    Image.resize(28 + 68 + 40);
    Cases.push_back({"store size past the buffer", Image, {u"A"}, {u"Cut"}});
  }
  {
    // A marker in the last two bytes, and nothing after it.
    Bytes Image = StoreImage({{.Name = u"A", .Data = {1}}}, true, 28 + 68 + 2);
    Put16(Image, 28 + 68, VAR_RECORD_MARKER);
    Cases.push_back({"marker at the very end", Image, {u"A"}, {}});
  }

  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    Start({});
    UseHobStore(Each.Image);

    for (const std::u16string &Name : Each.Found) {
      EXPECT_EQ(Get(Name).Status, EFI_SUCCESS) << std::string(Name.begin(), Name.end());
    }
    for (const std::u16string &Name : Each.Missing) {
      EXPECT_EQ(Get(Name).Status, EFI_NOT_FOUND) << std::string(Name.begin(), Name.end());
    }
    EXPECT_EQ(Enumerate(), Each.Found);
  }
}

TEST_F(HostileStoreTest, AnNvStoreDamagedAtItsEndIsWalkedWithinTheNvCopy) {
  // A large record leaves 80 bytes at the end of the NV store, where a last
  // record claims data beyond the NV region. The NV copy ends right there, so
  // a read of that data would leave it.
  const size_t TailOffset = NvStoreSize - 80;
  const size_t KeptData = TailOffset - 28 - 60 - 10;
  Start({.Nv = {{.Name = u"Kept", .Data = Bytes(KeptData, 0x5A)},
                {.Name = u"Tail", .Data = Bytes(8, 9)}}});
  Put32(NvCopy, NvHeaderLength + TailOffset + 40, 0x40);

  EXPECT_EQ(Get(u"Kept").Status, EFI_SUCCESS);
  EXPECT_EQ(Get(u"Tail").Status, EFI_NOT_FOUND);
  EXPECT_EQ(LastRecordOffset(gNvVariableCache, NvStoreCapacity(), TRUE), TailOffset);
}

} // namespace
