// The error flag: recorded in this boot's flag before the end of DXE, in the
// error flag variable in place after it, and written over by the next end of
// DXE; and the user-variable accounting beside it.

#include <gtest/gtest.h>

#include <string>

#include "VariableVendorGuids.h"
#include "tests/variable/VariableServiceFixture.h"

using namespace Ostrel;

namespace {

constexpr size_t AuthHeader = 60;

TestRecord ErrorFlag(Bytes Value) {
  return {.Name = u"VarErrorFlag", .Data = std::move(Value), .Guid = VAR_ERROR_FLAG_GUID};
}

// Records that take the NV store up to Room bytes below CommonSpace.
std::vector<TestRecord> Filler(size_t Used, size_t Room) {
  const size_t CommonSpace = NvStoreSize - 28;
  size_t Left = CommonSpace - Used - Room;
  std::vector<TestRecord> Records;
  for (char16_t Index = u'A'; Left > 0; Index++) {
    const size_t Whole = std::min<size_t>(Left, 0x1F00);
    const size_t Header = AuthHeader + 2 * 6; // "FillX" and its terminator
    Records.push_back({.Name = std::u16string(u"Fill") + Index, .Data = Bytes(Whole - Header, 1)});
    Left -= Whole;
  }
  return Records;
}

class ErrorFlagTest : public VariableServiceTest {
protected:
  ReadBack Flag() const { return Get(u"VarErrorFlag", VAR_ERROR_FLAG_GUID); }

  // Where the flag's data byte lies in the NV store.
  size_t FlagOffset() const {
    for (const StoredRecord &Record : NvRecords()) {
      if (Record.Name == u"VarErrorFlag" && Record.State == VAR_STATE_ADDED) {
        return Record.Offset + AuthHeader + sizeof(u"VarErrorFlag");
      }
    }
    ADD_FAILURE() << "no error flag variable";
    return 0;
  }
};

TEST_F(ErrorFlagTest, OutOfSpaceAtRunTimeClearsTheFlagInPlace) {
  std::vector<TestRecord> Nv = {ErrorFlag({0xFF})};
  const std::vector<TestRecord> Fill = Filler(AlignedRecordSize(Nv[0], true), 40);
  Nv.insert(Nv.end(), Fill.begin(), Fill.end());
  Start({.Nv = Nv});
  gEndOfDxe = TRUE;
  gAtRuntime = TRUE;

  EXPECT_EQ(Set(u"Big", NvBsRt, Bytes(100)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Fvb.Writes, std::vector<FvbWrite>({At(FlagOffset(), {0xEF})}));
  EXPECT_EQ(Flag().Data, Bytes({0xEF}));
  ExpectCacheMirrorsLiveRegion();

  // The bits are already clear: nothing more is written.
  Fvb.Writes.clear();
  EXPECT_EQ(Set(u"Big", NvBsRt, Bytes(100)), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Fvb.Writes.empty());
  EXPECT_EQ(gCurrentBootErrorFlag, VAR_ERROR_FLAG_NO_ERROR);

  // A failing write of the flag is not reported, and leaves the cache as the device.
  Start({.Nv = Nv});
  gEndOfDxe = TRUE;
  gAtRuntime = TRUE;
  Fvb.Writes.clear();
  Fvb.FailWrite = 0;
  EXPECT_EQ(Set(u"Big", NvBsRt, Bytes(100)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Flag().Data, Bytes({0xFF}));
  ExpectCacheMirrorsLiveRegion();
}

TEST_F(ErrorFlagTest, WithoutTheVariableNothingIsRecordedAfterTheEndOfDxe) {
  Start({.Nv = Filler(0, 40)});
  gEndOfDxe = TRUE;
  gAtRuntime = TRUE;
  EXPECT_EQ(Set(u"Big", NvBsRt, Bytes(100)), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Fvb.Writes.empty());
  EXPECT_EQ(Flag().Status, EFI_NOT_FOUND);
  EXPECT_EQ(gCurrentBootErrorFlag, VAR_ERROR_FLAG_NO_ERROR);
}

TEST_F(ErrorFlagTest, BeforeTheEndOfDxeTheFlagWaitsForIt) {
  // Room for the flag variable, not for the big one.
  Start({.Nv = Filler(0, 200)});
  EXPECT_EQ(Set(u"Big", NvBsRt, Bytes(300)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gCurrentBootErrorFlag, VAR_ERROR_FLAG_SYSTEM_ERROR);
  EXPECT_EQ(Flag().Status, EFI_NOT_FOUND);
  EnterEndOfDxe();
  EXPECT_EQ(Flag().Data, Bytes({0xEF}));
  EXPECT_EQ(Flag().Attributes, NvBsRt);
  ExpectCacheMirrorsLiveRegion();
}

TEST_F(ErrorFlagTest, TheEndOfDxeWritesThisBootsFlag) {
  struct Case {
    const char *What;
    std::optional<Bytes> Stored;
    UINT8 ThisBoot;
    bool Writes;
  };
  const Case Cases[] = {
      {"no flag variable yet", std::nullopt, 0xFF, true},
      {"the same flag", Bytes{0xFF}, 0xFF, false},
      {"the last boot ran out of space", Bytes{0xEF}, 0xFF, true},
      {"this boot ran out of user space", Bytes{0xFF}, 0xFE, true},
      {"a flag of two bytes", Bytes{0xFF, 0xFF}, 0xFF, true},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    std::vector<TestRecord> Nv;
    if (Each.Stored) {
      Nv.push_back(ErrorFlag(*Each.Stored));
    }
    Start({.Nv = Nv});
    Fvb.Writes.clear();
    gCurrentBootErrorFlag = Each.ThisBoot;
    EnterEndOfDxe();
    EXPECT_EQ(Flag().Data, Bytes({Each.ThisBoot}));
    EXPECT_EQ(Fvb.Writes.empty(), !Each.Writes);
  }
}

TEST_F(ErrorFlagTest, TheFlagIsReadOnlyOnceLocked) {
  Start({.Nv = {ErrorFlag({0xEF})}});
  EnterEndOfDxe();
  EXPECT_EQ(Set(u"VarErrorFlag", NvBsRt, {0xFF}, VAR_ERROR_FLAG_GUID), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(u"VarErrorFlag", 0, {}, VAR_ERROR_FLAG_GUID), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Flag().Data, Bytes({0xFF}));
}

TEST_F(ErrorFlagTest, UserVariablesAreTheOnesWithoutAProperty) {
  const TestRecord Mine = {.Name = u"Mine", .Data = Bytes(50)};
  const TestRecord Timeout = {.Name = u"Timeout", .Data = {1, 0}, .Guid = EFI_GLOBAL_VARIABLE};
  const TestRecord Hardware = {.Name = u"HwErrRec0001",
                               .Data = Bytes(8),
                               .Attributes = NvBsRt | EFI_VARIABLE_HARDWARE_ERROR_RECORD,
                               .Guid = EFI_HARDWARE_ERROR_VARIABLE};
  Start({.Nv = {Mine, Timeout, Hardware}});
  State.CommonUserSpace = 1000;
  EXPECT_FALSE(IsUserVariable(*StoreRecords(NvStoreArea(), TRUE).begin()))
      << "no variable is a user variable before the end of DXE";
  EnterEndOfDxe();
  EXPECT_EQ(State.CommonUserTotalSize, AlignedRecordSize(Mine, true));

  // A user variable over the user space is refused at run time with the user flag.
  gAtRuntime = TRUE;
  Fvb.Writes.clear();
  const size_t Before = State.CommonUserTotalSize;
  EXPECT_EQ(Set(u"Other", NvBsRt, Bytes(1000 - Before)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Flag().Data, Bytes({0xFE}));
  EXPECT_EQ(Set(u"Other", NvBsRt, Bytes(100)), EFI_SUCCESS);
  EXPECT_EQ(State.CommonUserTotalSize, Before + AlignedRecordSize({u"Other", Bytes(100)}, true));
  // A variable with a property does not count against it.
  EXPECT_EQ(Set(u"Timeout", NvBsRt, Bytes{2, 0}, EFI_GLOBAL_VARIABLE), EFI_SUCCESS);
  EXPECT_EQ(State.CommonUserTotalSize, Before + AlignedRecordSize({u"Other", Bytes(100)}, true));
}

} // namespace
