// The authentication layer over the real drivers: a certificate database
// filled to its very limit by the node of a new private variable. The new
// content (10,164 bytes) cannot stand beside the old one in the NV store, so
// its write compacts the store through the fault-tolerant write journal.
// One boot only: OpenSSL keeps its tables in the pool of the program's first
// core.
#include <algorithm>

#include "SecureBootVariables.h"
#include "tests/variable/VariableStartupFixture.h"

// After the fixture: its headers name parameters Bytes, the alias this declares too.
#include "tests/support/SecureBootKeys.h"

using namespace Ostrel;

namespace {

constexpr EFI_GUID PRIVATE_GUID = {
    0x5E1B7A9C, 0x2D44, 0x4F0A, {0x8C, 0x31, 0x6B, 0x90, 0x2E, 0x77, 0xD1, 0x05}};
constexpr UINT32 SIGNED = NvBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// certdb holding one node for "Big": its 28-byte header, the name, and a
// record of RecordSize bytes (a whole signer buffer, not a digest).
Bytes CertDbWithBigNode(size_t RecordSize) {
  Bytes Content(4 + 28 + 6 + RecordSize, 0x77);
  Put32(Content, 0, static_cast<uint32_t>(Content.size()));
  PutGuid(Content, 4, PRIVATE_GUID);
  Put32(Content, 4 + 16, static_cast<uint32_t>(28 + 6 + RecordSize));
  Put32(Content, 4 + 20, 3);
  Put32(Content, 4 + 24, static_cast<uint32_t>(RecordSize));
  std::copy_n(reinterpret_cast<const uint8_t *>(u"Big"), 6, Content.begin() + 4 + 28);
  return Content;
}

TEST_F(VariableStartupTest, ACertificateDatabaseTakesANodeUpToItsLimit) {
  const size_t Limit = 0x2800 - 60 - 16;
  const size_t NewNode = 28 + 2 * 8 + 32; // "Private1" and its digest
  const Bytes Full = CertDbWithBigNode(Limit - NewNode - 4 - 34);
  ASSERT_EQ(Full.size() + NewNode, Limit);
  std::vector<TestRecord> Records = FirstStartNvRecords();
  Records[1].Data = Full; // certdb
  Records.push_back({.Name = u"Big", .Data = {1}, .Attributes = SIGNED, .Guid = PRIVATE_GUID});
  PutNvRegion(NvRegionImage(Records, true));
  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_TRUE(State().AuthSupport);

  const SecureBootKeys &Keys = SharedSecureBootKeys();
  const EFI_TIME Time = MakeTime(2025, 1, 1, 0, 0, 0);
  ASSERT_EQ(Set(u"Private1", SIGNED,
                SignedWrite(u"Private1", PRIVATE_GUID, SIGNED, Time, {1, 2}, Keys.Private),
                PRIVATE_GUID),
            EFI_SUCCESS);
  EXPECT_EQ(Get(u"Private1", PRIVATE_GUID).Data, (Bytes{1, 2}));
  const Bytes CertDb = Get(u"certdb", CERT_DB_GUID).Data;
  EXPECT_EQ(CertDb.size(), Limit);
  EXPECT_TRUE(std::equal(Full.begin() + 4, Full.end(), CertDb.begin() + 4));
  for (const StoredRecord &Record : DeviceRecords()) {
    EXPECT_EQ(Record.State, 0x3F) << "compacted";
  }
}

} // namespace
