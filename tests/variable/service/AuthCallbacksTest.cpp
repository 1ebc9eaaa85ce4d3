// The callbacks the authentication layer reads and writes through: the
// table, the views a lookup fills, writes with key index, count and time
// stamp, the scratch area and the run-time flag.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/variable/VariableServiceFixture.h"

using namespace Ostrel;

namespace {

// Each test starts the service over chosen stores, has FillAuthServices fill the table in the
// fixture, and then calls through the table's pointers as the authentication layer would. Results
// are checked in the view the callback filled, in the records read back from the NV store, or in
// the count of flash writes. Start has to come before FillAuthServices, because the size limit in
// the table depends on the store format in use.
constexpr UINT32 AT = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 AP = EFI_VARIABLE_APPEND_WRITE;

EFI_TIME Time(UINT16 Year, UINT8 Month, UINT8 Day, UINT8 Hour, UINT8 Minute, UINT8 Second,
              UINT32 Nanosecond = 0) {
  // Zeroing everything first gives the fields not set below, padding included, a fixed value;
  // SameTime compares them too.
  EFI_TIME Value = {};
  Value.Year = Year;
  Value.Month = Month;
  Value.Day = Day;
  Value.Hour = Hour;
  Value.Minute = Minute;
  Value.Second = Second;
  Value.Nanosecond = Nanosecond;
  return Value;
}

// Compares every byte, nanoseconds included, so it is stricter than the service's own ordering of
// stamps and can tell which of two equally late stamps was stored.
bool SameTime(const EFI_TIME &First, const EFI_TIME &Second) {
  return std::memcmp(&First, &Second, sizeof(EFI_TIME)) == 0;
}

class AuthServicesTest : public VariableServiceTest {
protected:
  AUTH_SERVICES Services{};

  // Data is taken by value so that the view can point at writable bytes that live until the
  // callback returns. The view's stamp pointer is not const, hence the cast. Callers that leave
  // out KeyIndex and Count send zeros.
  EFI_STATUS Update(const std::u16string &Name, UINT32 Attributes, Bytes Data,
                    const EFI_TIME *Stamp, UINT32 KeyIndex = 0, UINT64 Count = 0) {
    AUTH_VARIABLE_VIEW View = {
        Name.c_str(), &TestVendorGuid, Attributes, static_cast<UINT32>(Data.size()),
        Data.data(),  KeyIndex,        Count,      const_cast<EFI_TIME *>(Stamp)};
    return Services.UpdateVariable(&View);
  }
};

TEST_F(AuthServicesTest, TheTableCarriesTheCallbacksAndTheLargestAuthenticatedData) {
  for (bool Format : {true, false}) {
    Start({.Auth = Format});
    FillAuthServices(&Services);
    EXPECT_EQ(Services.Version, 1u);
    // Nine four-byte fields: version, size, data limit and six callback pointers. The number
    // therefore holds only where pointers are 32 bits wide.
    EXPECT_EQ(Services.Size, 36u);
    // The limit is 0x2800 (10240) less one record header: 10240 - 60 = 10180 with the
    // authenticated format, 10240 - 32 = 10208 without it.
    EXPECT_EQ(Services.MaxAuthDataSize, Format ? 10180u : 0x2800u - 32);
    EXPECT_EQ(Services.FindVariable, &FindForAuth);
    EXPECT_EQ(Services.FindNextVariable, &FindNextForAuth);
    EXPECT_EQ(Services.UpdateVariable, &UpdateForAuth);
    EXPECT_EQ(Services.GetScratchBuffer, &GetScratchBuffer);
    EXPECT_EQ(Services.CheckRemainingSpace, &CheckRemainingSpace);
    EXPECT_EQ(Services.AtRuntime, &IsAtRuntime);
  }
}

TEST_F(AuthServicesTest, FindFillsTheViewFromTheStoreAndClearsItOnFailure) {
  const EFI_TIME Stamp = Time(2024, 5, 6, 7, 8, 9);
  Start({.Nv = {{.Name = u"Signed",
                 .Data = {1, 2, 3},
                 .Attributes = NvBsRt | AT,
                 .MonotonicCount = 0x1122334455667788ull,
                 .TimeStamp = Stamp,
                 .KeyIndex = 7}}});
  FillAuthServices(&Services);
  AUTH_VARIABLE_VIEW View = {};
  ASSERT_EQ(Services.FindVariable(u"Signed", &TestVendorGuid, &View), EFI_SUCCESS);
  EXPECT_EQ(View.Attributes, NvBsRt | AT);
  ASSERT_EQ(View.DataSize, 3u);
  // 28 bytes of store header, 60 of record header and 14 of name (six characters and the
  // terminator, two bytes each) put the data at offset 102.
  EXPECT_EQ(View.Data, reinterpret_cast<UINT8 *>(gNvVariableCache) + 28 + 60 + 14)
      << "the data is read in place";
  EXPECT_EQ(View.KeyIndex, 7u);
  EXPECT_EQ(View.MonotonicCount, 0x1122334455667788ull);
  ASSERT_NE(View.TimeStamp, nullptr);
  EXPECT_TRUE(SameTime(*View.TimeStamp, Stamp));

  const CHAR16 *Name = u"Missing";
  // The view still holds the values of the successful lookup, so the zeros expected below must
  // come from the failed one.
  View.VariableName = Name;
  EXPECT_EQ(Services.FindVariable(Name, &TestVendorGuid, &View), EFI_NOT_FOUND);
  EXPECT_EQ(View.VariableName, Name) << "name and GUID are left";
  EXPECT_EQ(View.Attributes, 0u);
  EXPECT_EQ(View.DataSize, 0u);
  EXPECT_EQ(View.Data, nullptr);
  EXPECT_EQ(View.KeyIndex, 0u);
  EXPECT_EQ(View.MonotonicCount, 0u);
  EXPECT_EQ(View.TimeStamp, nullptr);
}

TEST_F(AuthServicesTest, FindNextWalksTheVariablesInEnumerationOrder) {
  Start({.Nv = {{.Name = u"First", .Data = {1}}, {.Name = u"Second", .Data = {2, 2}}}});
  FillAuthServices(&Services);
  AUTH_VARIABLE_VIEW View = {};
  std::vector<std::u16string> Names;
  // An empty name asks for the first variable; after that, each name and GUID returned is the key
  // for the next call.
  const CHAR16 *Name = u"";
  const EFI_GUID *Guid = &TestVendorGuid;
  while (Services.FindNextVariable(Name, Guid, &View) == EFI_SUCCESS) {
    Names.push_back(View.VariableName);
    EXPECT_EQ(std::memcmp(View.VendorGuid, &TestVendorGuid, sizeof(EFI_GUID)), 0);
    // The first record has one byte of data and the second two, so the size equals the number of
    // names seen so far.
    EXPECT_EQ(View.DataSize, Names.size());
    Name = View.VariableName;
    Guid = View.VendorGuid;
  }
  EXPECT_EQ(Names, (std::vector<std::u16string>{u"First", u"Second"}));
  // Unlike a failed FindVariable, the end of the walk clears the name and GUID as well.
  EXPECT_EQ(View.VariableName, nullptr);
  EXPECT_EQ(View.VendorGuid, nullptr);
  EXPECT_EQ(View.Data, nullptr);
}

TEST_F(AuthServicesTest, UpdateStoresKeyIndexCountAndTimeStamp) {
  Start({});
  FillAuthServices(&Services);
  const EFI_TIME Stamp = Time(2030, 1, 2, 3, 4, 5);
  ASSERT_EQ(Update(u"Signed", NvBsRt | AT, {1}, &Stamp, 9, 42), EFI_SUCCESS);
  const std::vector<StoredRecord> Stored = NvRecords();
  ASSERT_EQ(Stored.size(), 1u);
  EXPECT_EQ(Stored[0].KeyIndex, 9u);
  EXPECT_EQ(Stored[0].MonotonicCount, 42u);
  EXPECT_TRUE(SameTime(Stored[0].TimeStamp, Stamp));

  // The same data with a time stamp is written again, not skipped.
  const size_t Writes = Fvb.Writes.size();
  ASSERT_EQ(Update(u"Signed", NvBsRt | AT, {1}, &Stamp), EFI_SUCCESS);
  EXPECT_EQ(Fvb.Writes.size(), Writes + 6);
}

TEST_F(AuthServicesTest, AnAppendKeepsTheLaterTimeStamp) {
  const EFI_TIME Stored = Time(2025, 6, 15, 12, 30, 30);
  struct Case {
    const char *What;
    bool Existing;
    UINT32 Attributes;
    EFI_TIME Given;
    EFI_TIME Expected;
  };
  // Fields are compared from the year down and the first difference decides: 2026-01-01 is later
  // than 2025-06-15 although its month and day are lower. In the equal case only the nanoseconds
  // differ, 999 against 0, so the expected 999 shows that a tie takes the given stamp.
  const Case Cases[] = {
      {"a later stamp replaces the stored one", true, NvBsRt | AT | AP,
       Time(2025, 6, 15, 12, 30, 31), Time(2025, 6, 15, 12, 30, 31)},
      {"an earlier stamp leaves it", true, NvBsRt | AT | AP, Time(2025, 6, 15, 12, 29, 59), Stored},
      {"later in a higher field, earlier in a lower one", true, NvBsRt | AT | AP,
       Time(2026, 1, 1, 0, 0, 0), Time(2026, 1, 1, 0, 0, 0)},
      {"an equal stamp is taken (nanoseconds are not compared)", true, NvBsRt | AT | AP,
       Time(2025, 6, 15, 12, 30, 30, 999), Time(2025, 6, 15, 12, 30, 30, 999)},
      {"without the append bit the given stamp is stored", true, NvBsRt | AT,
       Time(2020, 1, 1, 0, 0, 0), Time(2020, 1, 1, 0, 0, 0)},
      {"an append creating the variable stores no stamp", false, NvBsRt | AT | AP,
       Time(2025, 6, 15, 12, 30, 31), EFI_TIME{}},
      {"without the time-based bit no stamp is stored", true, NvBsRt | AP,
       Time(2027, 1, 1, 0, 0, 0), EFI_TIME{}},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    std::vector<TestRecord> Records;
    if (Each.Existing) {
      // The append bit belongs to the request, not to a stored variable, so the seeded record goes
      // without it.
      Records.push_back(
          {.Name = u"Db", .Data = {1}, .Attributes = Each.Attributes & ~AP, .TimeStamp = Stored});
    }
    Start({.Nv = Records});
    FillAuthServices(&Services);
    ASSERT_EQ(Update(u"Db", Each.Attributes, {2}, &Each.Given), EFI_SUCCESS);
    // The last record in the store is the one this update wrote.
    EXPECT_TRUE(SameTime(NvRecords().back().TimeStamp, Each.Expected));
  }
}

TEST_F(AuthServicesTest, TheScratchAreaIsLentUpToItsSize) {
  Start({});
  FillAuthServices(&Services);
  VOID *Buffer = nullptr;
  // One byte over the limit: the refusal writes the largest size back, and the second call passes
  // that value on unchanged and succeeds.
  UINTN Size = 0x2801;
  EXPECT_EQ(Services.GetScratchBuffer(&Size, &Buffer), EFI_UNSUPPORTED);
  EXPECT_EQ(Size, 0x2800u);
  EXPECT_EQ(Buffer, nullptr);
  EXPECT_EQ(Services.GetScratchBuffer(&Size, &Buffer), EFI_SUCCESS);
  // The scratch area lies directly behind the volatile store, in the same block.
  EXPECT_EQ(Buffer, VolatileBlock.data() + VOLATILE_STORE_SIZE);
  EXPECT_EQ(Services.GetScratchBuffer(nullptr, &Buffer), EFI_INVALID_PARAMETER);

  EXPECT_FALSE(Services.AtRuntime());
  // The callback reads the flag when called, so the change shows without filling the table again.
  gAtRuntime = TRUE;
  EXPECT_TRUE(Services.AtRuntime());
}

} // namespace
