// The property table, the check handlers and the checks SetVariable applies
// once they are locked at the end of DXE.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VariableVendorGuids.h"
#include "tests/variable/VariableServiceFixture.h"

#include "tests/variable/check/LoadOptionFixtures.h"
#include "variable/check/VariableCheck.h"

using namespace Ostrel;

namespace {

// Exercises the rules put on variable writes: a table of properties, looked up by GUID and by name
// or pattern, and a list of registered handlers. Both take effect at VarCheckLockPoint: before it
// entries can be added and writes pass unchecked, after it the table and the list are closed and
// writes are held to them. Tests therefore call Start, add properties or handlers, lock, then
// write. Write picks the trusted or the ordinary entry point, and reading back shows whether a
// refused request left anything behind.
constexpr UINT32 NvBsRtAt = NvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

class VariableCheckTest : public VariableServiceTest {
protected:
  // Calls the service function directly so that a test can choose the trusted entry. Empty data
  // goes in as a null pointer with size 0, the form a deletion takes. The copy dies on return, so
  // whoever records the bytes has to copy them.
  EFI_STATUS Write(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes,
                   const Bytes &Data, bool Trusted) {
    Bytes Copy = Data;
    auto Call = Trusted ? TrustedSetVariable : SetVariable;
    return Call(Name.c_str(), &Guid, Attributes, Copy.size(), Copy.empty() ? nullptr : Copy.data());
  }

  static VARIABLE_PROPERTY Property(UINT32 Attributes, UINT32 MinSize, UINT32 MaxSize,
                                    UINT8 Flags = 0) {
    return {VARIABLE_PROPERTY_REVISION, Flags, 0, Attributes, MinSize, MaxSize};
  }
};

TEST_F(VariableCheckTest, LockedChecksHoldEveryWriteToItsProperty) {
  const Bytes LoadOption = ReadLoadOptionFixture("Boot0000").Data;
  struct Case {
    const char *What;
    std::u16string Name;
    EFI_GUID Guid;
    UINT32 Attributes;
    Bytes Data;
    bool Trusted;
    EFI_STATUS Status;
  };
  // Being trusted lifts the read-only rule but not the size or attribute rules: SetupMode takes
  // one byte from a trusted caller, yet 5 bytes or NvBsRt still fail. BootOrder is a list of
  // 16-bit numbers, so 3 bytes fail and {1, 0, 2, 0} passes as 1 and 2. Boot001g and Boot001 do
  // not fit the four-digit pattern, and an unknown name under a UEFI-defined GUID is refused
  // rather than let through. Under TestVendorGuid the same names have no property, so 5 bytes pass
  // even for SetupMode.
  const Case Cases[] = {
      {"SetupMode, untrusted",
       u"SetupMode",
       EFI_GLOBAL_VARIABLE,
       BsRt,
       {1},
       false,
       EFI_WRITE_PROTECTED},
      {"SetupMode, trusted", u"SetupMode", EFI_GLOBAL_VARIABLE, BsRt, {1}, true, EFI_SUCCESS},
      {"SetupMode, trusted, 5 bytes", u"SetupMode", EFI_GLOBAL_VARIABLE, BsRt, Bytes(5), true,
       EFI_INVALID_PARAMETER},
      {"SetupMode, trusted, non-volatile",
       u"SetupMode",
       EFI_GLOBAL_VARIABLE,
       NvBsRt,
       {1},
       true,
       EFI_INVALID_PARAMETER},
      {"Boot0001, 5 bytes", u"Boot0001", EFI_GLOBAL_VARIABLE, NvBsRt, Bytes(5), false,
       EFI_INVALID_PARAMETER},
      {"Boot0001, a load option", u"Boot0001", EFI_GLOBAL_VARIABLE, NvBsRt, LoadOption, false,
       EFI_SUCCESS},
      {"BootFFFF, a load option", u"BootFFFF", EFI_GLOBAL_VARIABLE, NvBsRt, LoadOption, false,
       EFI_SUCCESS},
      {"Boot001g, unknown", u"Boot001g", EFI_GLOBAL_VARIABLE, NvBsRt, LoadOption, false,
       EFI_INVALID_PARAMETER},
      {"Boot001, unknown", u"Boot001", EFI_GLOBAL_VARIABLE, NvBsRt, LoadOption, false,
       EFI_INVALID_PARAMETER},
      {"BootOrder, 3 bytes",
       u"BootOrder",
       EFI_GLOBAL_VARIABLE,
       NvBsRt,
       {1, 0, 2},
       false,
       EFI_INVALID_PARAMETER},
      {"BootOrder, 4 bytes",
       u"BootOrder",
       EFI_GLOBAL_VARIABLE,
       NvBsRt,
       {1, 0, 2, 0},
       false,
       EFI_SUCCESS},
      {"Key0000, 14 bytes", u"Key0000", EFI_GLOBAL_VARIABLE, NvBsRt, Bytes(14), false, EFI_SUCCESS},
      {"Key0000, 12 bytes", u"Key0000", EFI_GLOBAL_VARIABLE, NvBsRt, Bytes(12), false,
       EFI_INVALID_PARAMETER},
      {"Key0000, 26 bytes", u"Key0000", EFI_GLOBAL_VARIABLE, NvBsRt, Bytes(26), false,
       EFI_INVALID_PARAMETER},
      {"Timeout, attributes 0x3",
       u"Timeout",
       EFI_GLOBAL_VARIABLE,
       NvBs,
       {5, 0},
       false,
       EFI_INVALID_PARAMETER},
      {"Timeout, 3 bytes",
       u"Timeout",
       EFI_GLOBAL_VARIABLE,
       NvBsRt,
       {5, 0, 0},
       false,
       EFI_INVALID_PARAMETER},
      {"Timeout", u"Timeout", EFI_GLOBAL_VARIABLE, NvBsRt, {5, 0}, false, EFI_SUCCESS},
      {"Lang without a terminator", u"Lang", EFI_GLOBAL_VARIABLE, NvBsRt, TextBytes("eng"), false,
       EFI_INVALID_PARAMETER},
      {"Lang", u"Lang", EFI_GLOBAL_VARIABLE, NvBsRt, TerminatedText("eng"), false, EFI_SUCCESS},
      {"ConOut, no device path",
       u"ConOut",
       EFI_GLOBAL_VARIABLE,
       NvBsRt,
       {1, 2, 3, 4},
       false,
       EFI_INVALID_PARAMETER},
      {"ConOut, an empty device path",
       u"ConOut",
       EFI_GLOBAL_VARIABLE,
       NvBsRt,
       {0x7F, 0xFF, 4, 0},
       false,
       EFI_SUCCESS},
      {"an unknown global variable",
       u"Colour",
       EFI_GLOBAL_VARIABLE,
       NvBsRt,
       {1},
       false,
       EFI_INVALID_PARAMETER},
      {"an unknown image security variable",
       u"dbr",
       EFI_IMAGE_SECURITY_DATABASE_GUID,
       NvBsRt,
       {1},
       false,
       EFI_INVALID_PARAMETER},
      {"an unknown hardware error variable",
       u"Record",
       EFI_HARDWARE_ERROR_VARIABLE,
       NvBsRt,
       {1},
       false,
       EFI_INVALID_PARAMETER},
      {"a vendor's variable", u"Boot0001", TestVendorGuid, NvBs, Bytes(5), false, EFI_SUCCESS},
      {"a vendor's read-only name", u"SetupMode", TestVendorGuid, NvBsRt, Bytes(5), false,
       EFI_SUCCESS},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    Start({});
    VarCheckLockPoint();
    EXPECT_EQ(Write(Each.Name, Each.Guid, Each.Attributes, Each.Data, Each.Trusted), Each.Status);
    const ReadBack Stored = Get(Each.Name, Each.Guid);
    // A refused write must leave no variable behind, not just return an error.
    EXPECT_EQ(Stored.Status, Each.Status == EFI_SUCCESS ? EFI_SUCCESS : EFI_NOT_FOUND);
  }
}

TEST_F(VariableCheckTest, BeforeTheLockPointEveryWritePasses) {
  Start({});
  // Each of these four writes breaks a rule that holds later: a read-only name, 5 bytes for a load
  // option, an unknown name, and Timeout without run-time access.
  EXPECT_EQ(Write(u"SetupMode", EFI_GLOBAL_VARIABLE, BsRt, Bytes(5), false), EFI_SUCCESS);
  EXPECT_EQ(Write(u"Boot0001", EFI_GLOBAL_VARIABLE, NvBsRt, Bytes(5), false), EFI_SUCCESS);
  EXPECT_EQ(Write(u"Boot001g", EFI_GLOBAL_VARIABLE, NvBsRt, Bytes(5), false), EFI_SUCCESS);
  EXPECT_EQ(Write(u"Timeout", EFI_GLOBAL_VARIABLE, NvBs, {1, 0}, false), EFI_SUCCESS);

  // Deletions are not checked after it either, whatever the attributes were.
  VarCheckLockPoint();
  // Shows that the lock point took effect, so the deletions below do not pass merely because the
  // checks are still off.
  EXPECT_EQ(Write(u"SetupMode", EFI_GLOBAL_VARIABLE, BsRt, {1}, false), EFI_WRITE_PROTECTED);
  // Zero attributes or empty data means deletion, so neither Timeout's attribute rule nor the
  // unknown name Boot001g stops the removal of what was stored before the lock.
  EXPECT_EQ(Write(u"Timeout", EFI_GLOBAL_VARIABLE, 0, {}, false), EFI_SUCCESS);
  EXPECT_EQ(Write(u"Boot001g", EFI_GLOBAL_VARIABLE, NvBsRt, {}, false), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Timeout", EFI_GLOBAL_VARIABLE).Status, EFI_NOT_FOUND);
  EXPECT_EQ(Get(u"Boot001g", EFI_GLOBAL_VARIABLE).Status, EFI_NOT_FOUND);
}

TEST_F(VariableCheckTest, PropertiesAreSetAndReadByNameOrPattern) {
  Start({});
  VARIABLE_PROPERTY Read = {};
  EXPECT_EQ(VariablePropertyGet(u"Timeout", &EFI_GLOBAL_VARIABLE, &Read), EFI_SUCCESS);
  EXPECT_EQ(Read.Attributes, NvBsRt);
  EXPECT_EQ(Read.MinSize, 2u);
  EXPECT_EQ(Read.MaxSize, 2u);
  EXPECT_EQ(VariablePropertyGet(u"SecureBoot", &EFI_GLOBAL_VARIABLE, &Read), EFI_SUCCESS);
  EXPECT_EQ(Read.Property, VARIABLE_PROPERTY_READ_ONLY);
  EXPECT_EQ(VariablePropertyGet(u"dbt", &EFI_IMAGE_SECURITY_DATABASE_GUID, &Read), EFI_SUCCESS);
  EXPECT_EQ(Read.Attributes, NvBsRtAt);
  EXPECT_EQ(VariablePropertyGet(u"HwErrRec00FF", &EFI_HARDWARE_ERROR_VARIABLE, &Read), EFI_SUCCESS);
  EXPECT_EQ(VariablePropertyGet(u"VarErrorFlag", &VAR_ERROR_FLAG_GUID, &Read), EFI_SUCCESS);
  EXPECT_EQ(Read.Property, VARIABLE_PROPERTY_READ_ONLY);

  // A pattern stands for four upper-case hexadecimal digits, and only under its GUID.
  for (const std::u16string Name : {u"Boot0000", u"Boot9AF0", u"Boot####", u"Key00FF"}) {
    SCOPED_TRACE(std::string(Name.begin(), Name.end()));
    // Boot#### has to be found too, as its own name is how VariablePropertySet reaches the
    // pattern's entry below.
    EXPECT_EQ(VariablePropertyGet(Name.c_str(), &EFI_GLOBAL_VARIABLE, &Read), EFI_SUCCESS);
  }
  // One fault each: a lower-case digit, three digits, five digits, a G, and a lower-case prefix.
  for (const std::u16string Name :
       {u"Boot00af", u"Boot000", u"Boot00000", u"Boot00G0", u"boot0000"}) {
    SCOPED_TRACE(std::string(Name.begin(), Name.end()));
    EXPECT_EQ(VariablePropertyGet(Name.c_str(), &EFI_GLOBAL_VARIABLE, &Read), EFI_NOT_FOUND);
  }
  EXPECT_EQ(VariablePropertyGet(u"Boot0000", &TestVendorGuid, &Read), EFI_NOT_FOUND);
  EXPECT_EQ(VariablePropertyGet(u"HwErrRec0000", &EFI_GLOBAL_VARIABLE, &Read), EFI_NOT_FOUND);

  // Setting the pattern's own name sets it for every name it matches; a name
  // that only matches the pattern gets an entry of its own.
  const VARIABLE_PROPERTY Wider = Property(NvBsRt, 8, 200);
  EXPECT_EQ(VariablePropertySet(u"Boot####", &EFI_GLOBAL_VARIABLE, &Wider), EFI_SUCCESS);
  EXPECT_EQ(VariablePropertyGet(u"Boot1234", &EFI_GLOBAL_VARIABLE, &Read), EFI_SUCCESS);
  EXPECT_EQ(Read.MinSize, 8u);
  const VARIABLE_PROPERTY Own = Property(0, 1, 2);
  EXPECT_EQ(VariablePropertySet(u"Boot0007", &EFI_GLOBAL_VARIABLE, &Own), EFI_SUCCESS);
  EXPECT_EQ(VariablePropertyGet(u"Boot0007", &EFI_GLOBAL_VARIABLE, &Read), EFI_SUCCESS);
  EXPECT_EQ(Read.MaxSize, 2u);
  EXPECT_EQ(VariablePropertyGet(u"Boot0008", &EFI_GLOBAL_VARIABLE, &Read), EFI_SUCCESS);
  EXPECT_EQ(Read.MaxSize, 200u);

  VarCheckLockPoint();
  const Bytes LoadOption = ReadLoadOptionFixture("Boot0000").Data;
  EXPECT_EQ(Write(u"Boot0008", EFI_GLOBAL_VARIABLE, NvBsRt, LoadOption, false), EFI_SUCCESS);
  EXPECT_EQ(Write(u"Boot0009", EFI_GLOBAL_VARIABLE, NvBsRt,
                  Bytes(LoadOption.begin(), LoadOption.begin() + 7), false),
            EFI_INVALID_PARAMETER)
      << "7 bytes are below the pattern's new MinSize";
  // The load option is longer than the 2 bytes this entry allows, while the pattern's range of 8
  // to 200 would accept it.
  EXPECT_EQ(Write(u"Boot0007", EFI_GLOBAL_VARIABLE, NvBsRt, LoadOption, false),
            EFI_INVALID_PARAMETER)
      << "the entry of its own name comes before the pattern";
}

TEST_F(VariableCheckTest, TheTableGrowsAndKeepsEveryEntry) {
  Start({});
  std::vector<std::u16string> Names;
  // Thirty distinct names: past index 25 the last character runs beyond Z, so index 29 gives 'A' +
  // 29, which is '^'. MaxSize is the index plus 1 and identifies the entry, from 1 for EntryA up
  // to 30.
  for (int Index = 0; Index < 30; Index++) {
    Names.push_back(u"Entry" + std::u16string(1, static_cast<char16_t>(u'A' + Index)));
    const VARIABLE_PROPERTY Each = Property(BsRt, 1, static_cast<UINT32>(Index + 1));
    ASSERT_EQ(VariablePropertySet(Names.back().c_str(), &TestVendorGuid, &Each), EFI_SUCCESS);
  }
  // Reading starts after the last insertion, so an entry lost or mixed up while the table grew
  // would show.
  for (size_t Index = 0; Index < Names.size(); Index++) {
    VARIABLE_PROPERTY Read = {};
    ASSERT_EQ(VariablePropertyGet(Names[Index].c_str(), &TestVendorGuid, &Read), EFI_SUCCESS);
    EXPECT_EQ(Read.MaxSize, Index + 1);
  }
  // Setting an existing entry again overwrites it rather than adding one.
  const VARIABLE_PROPERTY Again = Property(BsRt, 1, 99);
  EXPECT_EQ(VariablePropertySet(u"EntryA", &TestVendorGuid, &Again), EFI_SUCCESS);
  VARIABLE_PROPERTY Read = {};
  EXPECT_EQ(VariablePropertyGet(u"EntryA", &TestVendorGuid, &Read), EFI_SUCCESS);
  EXPECT_EQ(Read.MaxSize, 99u);
  EXPECT_EQ(VariablePropertyGet(u"EntryA", &OtherVendorGuid, &Read), EFI_NOT_FOUND);
}

TEST_F(VariableCheckTest, PropertyRequestsAreRefusedByTheirRules) {
  Start({});
  const VARIABLE_PROPERTY Valid = Property(BsRt, 1, 4);
  // A copy that differs in the revision alone, so the refusal below can have no other cause.
  VARIABLE_PROPERTY Revision2 = Valid;
  Revision2.Revision = 2;
  VARIABLE_PROPERTY Read = {};
  EXPECT_EQ(VariablePropertySet(u"V", &TestVendorGuid, &Revision2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(VariablePropertyGet(u"V", &TestVendorGuid, &Read), EFI_NOT_FOUND);
  EXPECT_EQ(VariablePropertySet(nullptr, &TestVendorGuid, &Valid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(VariablePropertySet(u"", &TestVendorGuid, &Valid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(VariablePropertySet(u"V", nullptr, &Valid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(VariablePropertySet(u"V", &TestVendorGuid, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(VariablePropertyGet(u"", &EFI_GLOBAL_VARIABLE, &Read), EFI_INVALID_PARAMETER);
  EXPECT_EQ(VariablePropertyGet(u"Timeout", nullptr, &Read), EFI_INVALID_PARAMETER);
  EXPECT_EQ(VariablePropertyGet(u"Timeout", &EFI_GLOBAL_VARIABLE, nullptr), EFI_INVALID_PARAMETER);

  {
    // Uses up the memory for this block; the end of the block gives it back, and the same request
    // then succeeds further down.
    MmramExhaustion Exhausted(Core.Mmst());
    EXPECT_EQ(VariablePropertySet(u"V", &TestVendorGuid, &Valid), EFI_OUT_OF_RESOURCES);
  }
  EXPECT_EQ(VariablePropertyGet(u"V", &TestVendorGuid, &Read), EFI_NOT_FOUND);

  // A property of another revision is no property: the write is not held to it.
  EXPECT_EQ(VariablePropertySet(u"V", &TestVendorGuid, &Valid), EFI_SUCCESS);
  // PropertyLookup returns the live entry, so this changes the table itself; VariablePropertySet
  // would have refused revision 2.
  PropertyLookup(u"V", &TestVendorGuid, FALSE)->Revision = 2;
  EXPECT_EQ(VariablePropertyGet(u"V", &TestVendorGuid, &Read), EFI_NOT_FOUND);

  VarCheckLockPoint();
  // Both NvBs and 9 bytes break the entry's rule of BsRt and 1 to 4 bytes, so the write can pass
  // only if the entry is ignored.
  EXPECT_EQ(Write(u"V", TestVendorGuid, NvBs, Bytes(9), false), EFI_SUCCESS);
  // The closed table refuses a change to the existing V and the addition of W alike, and
  // registering the UEFI-defined checks again is refused too.
  EXPECT_EQ(VariablePropertySet(u"V", &TestVendorGuid, &Valid), EFI_ACCESS_DENIED);
  EXPECT_EQ(VariablePropertySet(u"W", &TestVendorGuid, &Valid), EFI_ACCESS_DENIED);
  EXPECT_EQ(VariablePropertyGet(u"W", &TestVendorGuid, &Read), EFI_NOT_FOUND);
  EXPECT_EQ(RegisterUefiDefinedChecks(), EFI_ACCESS_DENIED);
}

// Check handlers that record their calls and answer what the test asks.
struct HandlerCall {
  int Handler;
  std::u16string Name;
  UINT32 Attributes;
  // A copy of the bytes, because the buffer Write hands over is gone by the time a test looks at
  // the record.
  Bytes Payload;
};
// Global because a handler's signature has no room for a context pointer; a test has to clear it
// before counting calls.
std::vector<HandlerCall> gHandlerCalls;
EFI_STATUS gFirstAnswer = EFI_SUCCESS;

EFI_STATUS Record(int Handler, const CHAR16 *Name, UINT32 Attributes, UINTN Size,
                  const VOID *Data) {
  const auto *Payload = static_cast<const uint8_t *>(Data);
  gHandlerCalls.push_back({Handler, Name, Attributes, {Payload, Payload + Size}});
  return Handler == 1 ? gFirstAnswer : EFI_SUCCESS;
}
EFI_STATUS FirstHandler(const CHAR16 *Name, const EFI_GUID *, UINT32 Attributes, UINTN Size,
                        const VOID *Data) {
  return Record(1, Name, Attributes, Size, Data);
}
// Its calls show how far the checks went: it is reached only if the first handler's answer did not
// end them.
EFI_STATUS SecondHandler(const CHAR16 *Name, const EFI_GUID *, UINT32 Attributes, UINTN Size,
                         const VOID *Data) {
  return Record(2, Name, Attributes, Size, Data);
}

TEST_F(VariableCheckTest, HandlersRunInOrderOnceLocked) {
  Start({});
  EXPECT_EQ(RegisterSetVariableCheckHandler(nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(RegisterSetVariableCheckHandler(FirstHandler), EFI_SUCCESS);
  ASSERT_EQ(RegisterSetVariableCheckHandler(SecondHandler), EFI_SUCCESS);
  gHandlerCalls.clear();
  gFirstAnswer = EFI_SUCCESS;
  // Also creates V, which the append after the lock point adds to.
  EXPECT_EQ(Write(u"V", TestVendorGuid, NvBs, {1, 2}, false), EFI_SUCCESS);
  EXPECT_TRUE(gHandlerCalls.empty()) << "before the lock point no handler runs";

  VarCheckLockPoint();
  EXPECT_EQ(RegisterSetVariableCheckHandler(SecondHandler), EFI_ACCESS_DENIED);
  // An append to the stored {1, 2}: the handlers see the request as sent, the single byte 3 with
  // the append bit still set, not the merged three bytes.
  EXPECT_EQ(Write(u"V", TestVendorGuid, NvBs | EFI_VARIABLE_APPEND_WRITE, {3}, false), EFI_SUCCESS);
  ASSERT_EQ(gHandlerCalls.size(), 2u);
  EXPECT_EQ(gHandlerCalls[0].Handler, 1);
  EXPECT_EQ(gHandlerCalls[1].Handler, 2);
  EXPECT_EQ(gHandlerCalls[1].Name, u"V");
  EXPECT_EQ(gHandlerCalls[1].Attributes, NvBs | EFI_VARIABLE_APPEND_WRITE);
  EXPECT_EQ(gHandlerCalls[1].Payload, Bytes({3}));

  // The first error ends the checks; a trusted request passes only a
  // handler's EFI_WRITE_PROTECTED.
  struct Case {
    EFI_STATUS Answer;
    bool Trusted;
    EFI_STATUS Status;
    size_t Calls;
  };
  // For a trusted caller the first handler's EFI_WRITE_PROTECTED is passed over, the second
  // handler runs and the write succeeds, which makes 2 calls; an untrusted caller stops at 1.
  // EFI_SECURITY_VIOLATION stops even a trusted request after 1 call.
  const Case Cases[] = {
      {EFI_WRITE_PROTECTED, false, EFI_WRITE_PROTECTED, 1},
      {EFI_WRITE_PROTECTED, true, EFI_SUCCESS, 2},
      {EFI_SECURITY_VIOLATION, true, EFI_SECURITY_VIOLATION, 1},
      {EFI_INVALID_PARAMETER, false, EFI_INVALID_PARAMETER, 1},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.Answer);
    // There is no new Start between rows, so the lock point and both handlers carry over; the
    // records and the answer have to be reset by hand.
    gHandlerCalls.clear();
    gFirstAnswer = Each.Answer;
    EXPECT_EQ(Write(u"V", TestVendorGuid, NvBs, {4}, Each.Trusted), Each.Status);
    EXPECT_EQ(gHandlerCalls.size(), Each.Calls);
  }
  gFirstAnswer = EFI_SUCCESS;
}

} // namespace
