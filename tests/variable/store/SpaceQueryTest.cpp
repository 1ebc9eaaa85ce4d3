// QueryVariableInfo's argument rules and figures, and CheckRemainingSpace:
// which records count against the room, before and after exit-boot-services.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/variable/VariableServiceFixture.h"
#include "variable/store/SpaceQuery.h"

using namespace Ostrel;

namespace {

constexpr UINT32 AW = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 AT = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 HR = EFI_VARIABLE_HARDWARE_ERROR_RECORD;

// Room for records of the NV store with the 72-byte volume header.
constexpr UINT64 CommonSpace = 0x4000 - 72 - 28;
static_assert(CommonSpace == 16284);

struct Figures {
  EFI_STATUS Status;
  UINT64 Storage;
  UINT64 Remaining;
  UINT64 MaximumVariableSize;
  bool operator==(const Figures &) const = default;
};

void PrintTo(const Figures &Value, std::ostream *Out) {
  *Out << "{status 0x" << std::hex << Value.Status << std::dec << ", storage " << Value.Storage
       << ", remaining " << Value.Remaining << ", maximum " << Value.MaximumVariableSize << "}";
}

class SpaceQueryTest : public VariableServiceTest {
protected:
  static Figures Query(UINT32 Attributes) {
    Figures Result{};
    Result.Status = QueryVariableInfo(Attributes, &Result.Storage, &Result.Remaining,
                                      &Result.MaximumVariableSize);
    return Result;
  }

  size_t SizeOf(const TestRecord &Record) const { return AlignedRecordSize(Record, Auth()); }
};

TEST_F(SpaceQueryTest, ArgumentRulesReturnTheirStatus) {
  struct Case {
    const char *What;
    UINT32 Attributes;
    BOOLEAN AuthSupport;
    bool AtRuntime;
    EFI_STATUS Status;
  };
  const Case Cases[] = {
      {"no attributes", 0, FALSE, false, EFI_INVALID_PARAMETER},
      {"authenticated write access", NvBsRt | AW, TRUE, false, EFI_UNSUPPORTED},
      {"authenticated write access alone", AW, TRUE, false, EFI_UNSUPPORTED},
      {"no defined bit", 0x80, FALSE, false, EFI_UNSUPPORTED},
      {"non-volatile alone", EFI_VARIABLE_NON_VOLATILE, FALSE, false, EFI_INVALID_PARAMETER},
      {"runtime without boot services", EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS,
       FALSE, false, EFI_INVALID_PARAMETER},
      {"at run time without runtime access", NvBs, FALSE, true, EFI_INVALID_PARAMETER},
      {"hardware error record, volatile", BsRt | HR | AT, TRUE, false, EFI_INVALID_PARAMETER},
      {"time-based without the authentication layer", NvBsRt | AT, FALSE, false, EFI_UNSUPPORTED},
      {"hardware error record without time-based", NvBsRt | HR, TRUE, false, EFI_UNSUPPORTED},
      {"time-based with the layer", NvBsRt | AT, TRUE, false, EFI_SUCCESS},
      {"non-volatile", NvBsRt, FALSE, false, EFI_SUCCESS},
      {"boot services only, before run time", NvBs, FALSE, false, EFI_SUCCESS},
      {"volatile", BsOnly, FALSE, false, EFI_SUCCESS},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    Start({});
    State.AuthSupport = Each.AuthSupport;
    gAtRuntime = Each.AtRuntime;
    EXPECT_EQ(Query(Each.Attributes).Status, Each.Status);
  }
  UINT64 Size = 0;
  EXPECT_EQ(QueryVariableInfo(NvBsRt, nullptr, &Size, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(QueryVariableInfo(NvBsRt, &Size, nullptr, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(QueryVariableInfo(NvBsRt, &Size, &Size, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(SpaceQueryTest, NvFiguresCountTheLiveRecordsBeforeRunTime) {
  const TestRecord Live = {.Name = u"Live", .Data = Bytes(100, 1)};
  const TestRecord Lone = {.Name = u"Lone", .Data = Bytes(7, 2), .State = 0x3E};
  const std::vector<TestRecord> Records = {
      Live,
      {.Name = u"Deleted", .Data = Bytes(50, 3), .State = 0x3D},
      {.Name = u"Twice", .Data = Bytes(20, 4), .State = 0x3E},
      {.Name = u"Twice", .Data = Bytes(21, 5)},
      Lone,
      {.Name = u"Half", .Data = Bytes(30, 6), .State = 0x7F},
  };
  Start({.Nv = Records});
  // The live records: the 0x3F ones and a 0x3E record that nothing replaced.
  const UINT64 Used = SizeOf(Live) + SizeOf(Records[3]) + SizeOf(Lone);
  EXPECT_EQ(Query(NvBsRt), (Figures{EFI_SUCCESS, CommonSpace, CommonSpace - Used, 0x2000 - 60}));

  // Close to full: the largest variable is what is left, less a header.
  const UINT64 FillerRoom = CommonSpace - 0x1000;
  Start({.Nv = {{.Name = u"F", .Data = Bytes(FillerRoom - 60 - 4, 0)}}});
  EXPECT_EQ(Query(NvBsRt), (Figures{EFI_SUCCESS, CommonSpace, 0x1000, 0x1000 - 60}));
  // Less left than a header: no variable fits.
  Start({.Nv = {{.Name = u"F", .Data = Bytes(CommonSpace - 40 - 60 - 4, 0)}}});
  EXPECT_EQ(Query(NvBsRt), (Figures{EFI_SUCCESS, CommonSpace, 40, 0}));

  // Plain records leave more of the same room for data.
  Start({.Auth = false});
  EXPECT_EQ(Query(NvBsRt), (Figures{EFI_SUCCESS, CommonSpace, CommonSpace, 0x2000 - 32}));
}

TEST_F(SpaceQueryTest, EachKindOfVariableHasItsOwnLimits) {
  Start({.Volatile = {{.Name = u"Vol", .Data = Bytes(10, 1), .Attributes = BsRt}}});
  State.AuthSupport = TRUE;
  const UINT64 VolatileUsed = SizeOf({.Name = u"Vol", .Data = Bytes(10, 1)});
  EXPECT_EQ(Query(BsRt),
            (Figures{EFI_SUCCESS, 0x4000 - 28, 0x4000 - 28 - VolatileUsed, 0x2000 - 60}));
  EXPECT_EQ(Query(NvBsRt | AT), (Figures{EFI_SUCCESS, CommonSpace, CommonSpace, 0x2800 - 60}));
  // No room is reserved for hardware error records.
  EXPECT_EQ(Query(NvBsRt | HR | AT), (Figures{EFI_SUCCESS, 0, 0, 0}));
}

TEST_F(SpaceQueryTest, StoredHardwareErrorRecordsNeverMakeTheRemainingSizeWrap) {
  // A store read back with a hardware error record, for which there is no room.
  Start({.Nv = {{.Name = u"HwErrRec0001", .Data = Bytes(16, 1), .Attributes = NvBsRt | HR}}});
  State.AuthSupport = TRUE;
  EXPECT_EQ(Query(NvBsRt | HR | AT), (Figures{EFI_SUCCESS, 0, 0, 0}));
  // The common room does not count it.
  EXPECT_EQ(Query(NvBsRt).Remaining, CommonSpace);
}

TEST_F(SpaceQueryTest, AfterExitBootServicesADeletionFreesNoRoom) {
  const TestRecord Variable = {.Name = u"Var", .Data = Bytes(40, 1)};
  Start({.Nv = {Variable, {.Name = u"Other", .Data = {2}}}});
  const Figures Before = Query(NvBsRt);
  gAtRuntime = TRUE;
  EXPECT_EQ(Query(NvBsRt), Before);
  ASSERT_EQ(Set(u"Var", 0, {}), EFI_SUCCESS);
  EXPECT_EQ(StateList(LiveRecords()), (std::vector<std::string>{"Var:3D", "Other:3F"}));
  EXPECT_EQ(Query(NvBsRt), Before);

  // The room after exit-boot-services is the runtime room.
  State.CommonRuntimeSpace = 10000;
  EXPECT_EQ(Query(NvBsRt).Storage, 10000u);
  EXPECT_EQ(Query(NvBsRt).Remaining, 10000u - (CommonSpace - Before.Remaining));

  // Before run time the same deletion gives its room back.
  Start({.Nv = {Variable, {.Name = u"Other", .Data = {2}}}});
  ASSERT_EQ(Set(u"Var", 0, {}), EFI_SUCCESS);
  EXPECT_EQ(Query(NvBsRt).Remaining, Before.Remaining + SizeOf(Variable));
}

TEST_F(SpaceQueryTest, CheckRemainingSpaceCountsWhatAReplacementGivesBack) {
  const TestRecord Big = {.Name = u"Big", .Data = Bytes(0x2000 - 60 - 8, 1)};
  // "Fill" (a 70-byte header and name) leaves exactly 200 bytes.
  const TestRecord Fill = {.Name = u"Fill", .Data = Bytes(CommonSpace - SizeOf(Big) - 200 - 70, 2)};
  struct Case {
    const char *What;
    bool AtRuntime;
    UINTN BigDataSize;
    BOOLEAN Fits;
  };
  // Rewriting "Big" needs its whole record again.
  const Case Cases[] = {
      {"small enough for the room left", false, 40, TRUE},
      {"fits once the old record goes", false, Big.Data.size(), TRUE},
      {"larger than the old record and the room left", false, Big.Data.size() + 300, FALSE},
      {"at run time nothing is given back", true, Big.Data.size(), FALSE},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    Start({.Nv = {Big, Fill}});
    gAtRuntime = Each.AtRuntime;
    VARIABLE_SPACE_REQUEST Request = {&TestVendorGuid, u"Big", Each.BigDataSize};
    VARIABLE_SPACE_REQUEST *const Requests[] = {&Request, nullptr};
    EXPECT_EQ(CheckRemainingSpace(NvBsRt, Requests), Each.Fits);
    // The request now holds the whole record's stored size.
    EXPECT_EQ(Request.VariableSize, (60 + 8 + Each.BigDataSize + 3) & ~size_t{3});
  }

  // Two requests: each one's record counts, in order.
  Start({.Nv = {Big, Fill}});
  VARIABLE_SPACE_REQUEST First = {&TestVendorGuid, u"Big", Big.Data.size()};
  VARIABLE_SPACE_REQUEST Second = {&TestVendorGuid, u"New", 100};
  VARIABLE_SPACE_REQUEST *const Both[] = {&First, &Second, nullptr};
  EXPECT_EQ(CheckRemainingSpace(NvBsRt, Both), TRUE);
  Second.VariableSize = 400;
  EXPECT_EQ(CheckRemainingSpace(NvBsRt, Both), FALSE);
}

} // namespace
