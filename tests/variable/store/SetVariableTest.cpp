// SetVariable's argument and size rules, in the order they are checked, and
// the rules it applies to a variable that already exists.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/variable/VariableServiceFixture.h"

using namespace Ostrel;

namespace {

// In the argument table, 0x11 is non-volatile (0x1) plus AW (0x10), and 0x15 adds runtime access
// (0x4) to that; neither has the boot-services bit (0x2).
constexpr UINT32 AW = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 AT = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 HR = EFI_VARIABLE_HARDWARE_ERROR_RECORD;
constexpr UINT32 AP = EFI_VARIABLE_APPEND_WRITE;

// Data that starts with a time-based descriptor whose certificate claims
// CertificateLength bytes.
Bytes TimeBasedData(size_t Size, uint32_t CertificateLength) {
  // Zero-filled, so the 16-byte timestamp in front of the length is zero too.
  Bytes Data(Size, 0);
  // The length occupies bytes 16 to 19, so a buffer under 20 bytes has no room for it and stays
  // all zero.
  if (Size >= 20) {
    Put32(Data, 16, CertificateLength);
  }
  return Data;
}

class SetVariableTest : public VariableServiceTest {};

TEST_F(SetVariableTest, ArgumentRulesReturnTheirStatusInOrder) {
  struct Case {
    const char *What;
    const CHAR16 *Name;
    bool NullGuid;
    UINT32 Attributes;
    Bytes Data;
    // Passes a null data pointer while the size still comes from Data, so Bytes(4) asks for four
    // bytes from nowhere.
    bool NullData;
    BOOLEAN AuthSupport;
    EFI_STATUS Status;
  };
  // The descriptor rows sit on the edges. 39 bytes with length 23 agree (16 + 23 = 39) but are one
  // short of the 40 that timestamp and certificate header take. 40 bytes with length 25 would end
  // at 41, one past the data. 23 is one below the 24-byte certificate header. 16 + 0xFFFFFFF8
  // wraps to 8 in 32 bits, which would seem to fit in 64. Rows with 0x230 bytes have the 560 that
  // AW asks for, so their length is not what refuses them.
  const Case Cases[] = {
      {"no name", nullptr, false, NvBsRt, {1}, false, FALSE, EFI_INVALID_PARAMETER},
      {"empty name", u"", false, NvBsRt, {1}, false, FALSE, EFI_INVALID_PARAMETER},
      {"no GUID", u"V", true, NvBsRt, {1}, false, FALSE, EFI_INVALID_PARAMETER},
      {"size without data", u"V", false, NvBsRt, Bytes(4), true, FALSE, EFI_INVALID_PARAMETER},
      {"bit 7", u"V", false, 0x80 | NvBsRt, {1}, false, FALSE, EFI_INVALID_PARAMETER},
      {"bit 8", u"V", false, 0x100 | NvBsRt, {1}, false, FALSE, EFI_INVALID_PARAMETER},
      {"runtime without boot services (0x5)",
       u"V",
       false,
       0x5,
       {1},
       false,
       FALSE,
       EFI_INVALID_PARAMETER},
      {"0x15", u"V", false, 0x15, {1}, false, TRUE, EFI_UNSUPPORTED},
      {"non-volatile alone (0x1)", u"V", false, 0x1, {1}, false, FALSE, EFI_INVALID_PARAMETER},
      {"non-volatile with AW (0x11)", u"V", false, 0x11, {1}, false, TRUE, EFI_INVALID_PARAMETER},
      {"time-based without the layer", u"V", false, NvBsRt | AT, TimeBasedData(64, 24), false,
       FALSE, EFI_INVALID_PARAMETER},
      {"AW without the layer", u"V", false, NvBsRt | AW, Bytes(0x230), false, FALSE,
       EFI_INVALID_PARAMETER},
      {"both authentication bits", u"V", false, NvBsRt | AW | AT, Bytes(0x230), false, TRUE,
       EFI_UNSUPPORTED},
      {"hardware error record", u"V", false, NvBsRt | HR, {1}, false, TRUE, EFI_INVALID_PARAMETER},
      {"AW not 560 bytes", u"V", false, NvBsRt | AW, Bytes(0x22F), false, TRUE, EFI_UNSUPPORTED},
      {"time-based, 39 bytes", u"V", false, NvBsRt | AT, TimeBasedData(39, 23), false, TRUE,
       EFI_SECURITY_VIOLATION},
      {"time-based, certificate past the data", u"V", false, NvBsRt | AT, TimeBasedData(40, 25),
       false, TRUE, EFI_SECURITY_VIOLATION},
      {"time-based, certificate shorter than its header", u"V", false, NvBsRt | AT,
       TimeBasedData(64, 23), false, TRUE, EFI_SECURITY_VIOLATION},
      {"time-based, certificate length near 4 GiB", u"V", false, NvBsRt | AT,
       TimeBasedData(64, 0xFFFFFFF8), false, TRUE, EFI_SECURITY_VIOLATION},
  };
  for (const Case &Each : Cases) {
    // A fresh, empty service for each row, so the checks for no records and no writes see this
    // call alone.
    Start({});
    // Set after Start and before the call, because the same attributes can give another status
    // with the layer than without it.
    State.AuthSupport = Each.AuthSupport;
    Bytes Data = Each.Data;
    EXPECT_EQ(SetVariable(Each.Name, Each.NullGuid ? nullptr : &TestVendorGuid, Each.Attributes,
                          Data.size(), Each.NullData ? nullptr : Data.data()),
              Each.Status)
        << Each.What;
    // A refused call must leave no trace: no record in either store, no device write and the call
    // count back at zero.
    EXPECT_TRUE(NvRecords().empty() && VolatileRecords().empty()) << Each.What;
    EXPECT_TRUE(Fvb.Writes.empty()) << Each.What;
    EXPECT_EQ(State.ReentrantCount, 0u) << Each.What;
  }
}

TEST_F(SetVariableTest, NameAndPayloadMayFillTheSizeLimitExactly) {
  struct Case {
    const char *What;
    bool Auth;
    UINT32 Attributes;
    // Bytes that name and data may take together; the record header, 60 bytes or 32 for a plain
    // record, is already taken off.
    size_t Limit;
  };
  const Case Cases[] = {
      {"non-volatile, authenticated records", true, NvBsRt, 0x2000 - 60},
      {"non-volatile, plain records", false, NvBsRt, 0x2000 - 32},
      {"volatile", true, BsRt, 0x2000 - 60},
  };
  const std::u16string Name = u"Big"; // 8 bytes with the terminator
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    Start({.Auth = Each.Auth});
    // One byte over comes first, while the store is still empty. For authenticated records the
    // limit is 8192 - 60 = 8132, less 8 for the name: 8125 data bytes are refused and 8124 are
    // stored.
    EXPECT_EQ(Set(Name, Each.Attributes, Bytes(Each.Limit - 8 + 1, 0x42)), EFI_INVALID_PARAMETER);
    ASSERT_EQ(Set(Name, Each.Attributes, Bytes(Each.Limit - 8, 0x42)), EFI_SUCCESS);
    EXPECT_EQ(Get(Name).Data, Bytes(Each.Limit - 8, 0x42));
  }
}

TEST_F(SetVariableTest, AnAuthenticatedPayloadIsMeasuredWithoutItsDescriptor) {
  // The payload after a 40-byte descriptor: at the limit the write is no
  // longer refused by the size rule and reaches the authentication layer.
  Start({});
  // Without the layer a time-based write returns EFI_INVALID_PARAMETER as well, which could not be
  // told from the size rule's status.
  State.AuthSupport = TRUE;
  // 10240 - 60 - 4 = 10176 payload bytes. The buffers are 40 bytes longer, for 16 of timestamp and
  // 24 of certificate header.
  const size_t Limit = 0x2800 - 60 - 4; // name "V" is 4 bytes
  Bytes Over = TimeBasedData(40 + Limit + 1, 24);
  EXPECT_EQ(SetVariable(u"V", &TestVendorGuid, NvBsRt | AT, Over.size(), Over.data()),
            EFI_INVALID_PARAMETER);
  Bytes AtLimit = TimeBasedData(40 + Limit, 24);
  // The descriptor holds no signature, so success is not expected; only the size rule's status is
  // ruled out.
  EXPECT_NE(SetVariable(u"V", &TestVendorGuid, NvBsRt | AT, AtLimit.size(), AtLimit.data()),
            EFI_INVALID_PARAMETER);
}

TEST_F(SetVariableTest, AnExistingVariableKeepsItsAttributes) {
  Start({.Nv = {{.Name = u"Boot", .Data = {1}, .Attributes = NvBs},
                {.Name = u"Both", .Data = {2}, .Attributes = NvBsRt}}});
  // The first call drops runtime access, the second the non-volatile bit; a mismatch in either is
  // refused before anything is written.
  EXPECT_EQ(Set(u"Both", NvBs, {3}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"Both", BsRt, {3}), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Fvb.Writes.empty());
  EXPECT_EQ(State.ReentrantCount, 0u) << "every return after the count went up takes it down";
  // The append bit is not part of the stored attributes.
  EXPECT_EQ(Set(u"Both", NvBsRt | AP, {3}), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Both").Data, (Bytes{2, 3}));

  // "Boot" has no runtime access, so from here on neither an update nor a delete may touch it.
  gAtRuntime = TRUE;
  // Counted here because the append above has already written.
  const size_t Writes = Fvb.Writes.size();
  EXPECT_EQ(Set(u"Boot", NvBs, {4}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(u"Boot", 0, {}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Fvb.Writes.size(), Writes);
}

TEST_F(SetVariableTest, AttributesZeroDeletesWhateverTheData) {
  Start({.Nv = {{.Name = u"Var", .Data = {1}}}});
  // The ten data bytes are ignored: attributes of zero alone make this a delete.
  EXPECT_EQ(Set(u"Var", 0, Bytes(10, 7)), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Var").Status, EFI_NOT_FOUND);
  EXPECT_EQ(Set(u"Var", 0, Bytes(10, 7)), EFI_NOT_FOUND);
  // An empty value with ordinary attributes is a delete too, so a name that was never stored is
  // not found rather than created.
  EXPECT_EQ(Set(u"Never", NvBsRt, {}), EFI_NOT_FOUND);
}

TEST_F(SetVariableTest, NvWritesWaitForTheWriteService) {
  Start({.Nv = {{.Name = u"Stored", .Data = {1}}}, .WriteServiceReady = false});
  const Bytes Before = NvCopy;
  EXPECT_EQ(Set(u"Nv", NvBsRt, {1}), EFI_NOT_AVAILABLE_YET);
  // Pins the number itself, bits 31 and 29 plus code 2, since the comparisons by name would still
  // pass if the constant changed.
  EXPECT_EQ(EFI_NOT_AVAILABLE_YET, 0xA0000002u);
  EXPECT_EQ(Set(u"Stored", NvBsRt, {}), EFI_NOT_AVAILABLE_YET);
  // A delete by attributes 0 is an NV write too when the variable is in the
  // NV store: it waits like any other.
  EXPECT_EQ(Set(u"Stored", 0, {}), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(Get(u"Stored").Data, Bytes{1});
  EXPECT_EQ(NvCopy, Before);
  // A volatile variable lives in memory and does not depend on the write service.
  EXPECT_EQ(Set(u"Volatile", BsRt, {1}), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Volatile").Data, Bytes{1});
}

TEST_F(SetVariableTest, ANestedCallFindsTheEndOfTheNvStoreAgain) {
  // While another SetVariable is in progress the end of the NV store is
  // walked again rather than taken from the state.
  Start({.Nv = {{.Name = u"First", .Data = {1}}}});
  const UINT32 End = State.NvLastOffset;
  // 28 is where the first record starts. A call that trusted this value would put "Second" on top
  // of "First".
  State.NvLastOffset = 28;
  // Stands for an outer call in progress; the nested call must take back only its own count,
  // leaving 1.
  State.ReentrantCount = 1;
  EXPECT_EQ(Set(u"Second", NvBsRt, {2}), EFI_SUCCESS);
  EXPECT_EQ(State.ReentrantCount, 1u);
  ASSERT_EQ(StateList(NvRecords()), (std::vector<std::string>{"First:3F", "Second:3F"}));
  // The new record starts at the end noted before the state was altered.
  EXPECT_EQ(NvRecords()[1].Offset, End);
}

TEST_F(SetVariableTest, TrustedSetVariableLeavesTheRequestSourceUntrusted) {
  Start({});
  EXPECT_EQ(TrustedSetVariable(u"Var", &TestVendorGuid, BsRt, 1, Bytes{5}.data()), EFI_SUCCESS);
  EXPECT_EQ(gRequestSource, VARIABLE_REQUEST_SOURCE_UNTRUSTED);
  // The source must also be reset when the call fails, here on the empty name; otherwise later
  // requests would count as trusted.
  EXPECT_EQ(TrustedSetVariable(u"", &TestVendorGuid, BsRt, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gRequestSource, VARIABLE_REQUEST_SOURCE_UNTRUSTED);
  EXPECT_EQ(Get(u"Var").Data, Bytes{5});
}

} // namespace
