// The normal world's runtime cache (the client's RuntimeCacheTransport over
// the real request path) answers as the service does: over stores left in the
// middle of updates, with a HOB store, after the HOB store was flushed and
// after a flush that failed part-way. Each read is asked through the copies
// and through the service, and both answers are compared, and checked
// against the value the variable must have.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/RuntimeCacheTransport.h"
#include "tests/variable/VariableRequestFixture.h"

using namespace Ostrel;

namespace {

class RuntimeCacheAgreementTest : public VariableRequestTest {
protected:
  // Starts the service over Stores and registers the normal world's cache
  // in the buffer above the room for requests.
  void ServeCached(const TestStores &Stores) {
    Serve(Stores);
    Cache.emplace(Transport, static_cast<uint32_t>(AddressAt(0)),
                  static_cast<uint32_t>(NormalWorldSize - RequestRoom));
    CachedRequests.emplace(*Cache, 0);
    Cached.emplace(*CachedRequests);
    ServiceRequests.emplace(Cache->ServicePath(), 0);
    Service.emplace(*ServiceRequests);
    ASSERT_EQ(Cache->Register(), EFI_SUCCESS);
  }

  // GetVariable through both: the same status and data, which must be
  // Expected (nullopt: no such variable).
  void ExpectRead(const std::u16string &Name, const std::optional<Bytes> &Expected) {
    SCOPED_TRACE(std::string(Name.begin(), Name.end()));
    const uint64_t Before = Cache->Statistics().FromCache;
    const MmClient::VariableClient::Variable FromCopies =
        Cached->GetVariable(Name, TestVendorGuid, 64);
    EXPECT_EQ(Cache->Statistics().FromCache, Before + 1) << "the copies did not answer";
    const MmClient::VariableClient::Variable FromService =
        Service->GetVariable(Name, TestVendorGuid, 64);
    EXPECT_EQ(FromCopies.Status, FromService.Status);
    EXPECT_EQ(FromCopies.Data, FromService.Data);
    EXPECT_EQ(FromService.Status, Expected ? EFI_SUCCESS : EFI_NOT_FOUND);
    if (Expected) {
      EXPECT_EQ(FromService.Data, *Expected);
    }
  }

  // The names the enumeration gives through both, which must agree.
  std::vector<std::u16string> Enumerate() {
    std::vector<std::u16string> FromCopies = Names(*Cached);
    EXPECT_EQ(FromCopies, Names(*Service));
    return FromCopies;
  }

  static std::vector<std::u16string> Names(MmClient::VariableClient &Client) {
    std::vector<std::u16string> Seen;
    std::u16string Name;
    EFI_GUID Guid = {};
    while (Seen.size() < 64) {
      const MmClient::VariableClient::NextName Next = Client.GetNextVariableName(Name, Guid, 128);
      if (Next.Status != EFI_SUCCESS) {
        EXPECT_EQ(Next.Status, EFI_NOT_FOUND);
        break;
      }
      Name = Next.Name;
      Guid = Next.Guid;
      Seen.push_back(Name);
    }
    return Seen;
  }

  std::optional<MmClient::RuntimeCacheTransport> Cache;
  std::optional<MmClient::MmCommunicateClient> CachedRequests, ServiceRequests;
  std::optional<MmClient::VariableClient> Cached, Service;
};

TestRecord R(const char16_t *Name, uint8_t Value, UINT8 RecordState = VAR_STATE_ADDED) {
  return {.Name = Name, .Data = {Value}, .State = RecordState};
}

// Records left by replacements cut at each step, in the NV store and in the
// HOB store: the first record in 0x3F counts, else the last in 0x3E.
TEST_F(RuntimeCacheAgreementTest, StoresLeftMidUpdateAreReadAsTheServiceReadsThem) {
  ServeCached(
      {.Nv = {R(u"Done", 1, 0x3E), R(u"Twice", 3, 0x3E), R(u"Done", 2), R(u"Cut", 5, 0x3E),
              R(u"Twice", 4, 0x3E), R(u"Cut", 6, 0x7F), R(u"Both", 7)},
       .Hob = std::vector<TestRecord>{R(u"Hob", 8, 0x3E), R(u"Hob", 9), R(u"HobTwice", 10, 0x3E),
                                      R(u"HobTwice", 11, 0x3E), R(u"Both", 12)}});
  ExpectRead(u"Done", Bytes{2});
  ExpectRead(u"Twice", Bytes{4});
  ExpectRead(u"Cut", Bytes{5});
  ExpectRead(u"Hob", Bytes{9});
  ExpectRead(u"HobTwice", Bytes{11});
  ExpectRead(u"Both", Bytes{12});
  // Each variable once: the HOB store's first, then the NV store's others.
  EXPECT_EQ(Enumerate(),
            (std::vector<std::u16string>{u"Hob", u"HobTwice", u"Both", u"Done", u"Cut", u"Twice"}));
}

// Once the HOB store is flushed, its variables are read from the NV store,
// however stale the normal world's HOB copy is.
TEST_F(RuntimeCacheAgreementTest, AfterTheHobFlushTheHobCopyIsNotRead) {
  ServeCached({.Hob = std::vector<TestRecord>{R(u"Hob", 1), R(u"Kept", 2)}});
  ExpectRead(u"Hob", Bytes{1});
  ASSERT_EQ(Client.SetVariable(u"Hob", TestVendorGuid, NvBsRt, Bytes{3}), EFI_SUCCESS);
  ASSERT_EQ(State.HobStoreBase, 0u);
  ExpectRead(u"Hob", Bytes{3});
  ExpectRead(u"Kept", Bytes{2});
  ASSERT_EQ(Client.SetVariable(u"Kept", TestVendorGuid, 0, {}), EFI_SUCCESS);
  ExpectRead(u"Kept", std::nullopt);
  EXPECT_EQ(Enumerate(), (std::vector<std::u16string>{u"Hob"}));
}

// A HOB-only variable deleted while the flush that drops it fails on
// another variable's first write: the HOB store stays, without the deleted
// variable, and so does the normal world's copy of it.
TEST_F(RuntimeCacheAgreementTest, AFlushThatFailsPartWayLeavesTheHobCopyInStep) {
  ServeCached({.Hob = std::vector<TestRecord>{R(u"Gone", 1), R(u"Other", 2)}});
  ExpectRead(u"Gone", Bytes{1});
  Fvb.FailWrite = Fvb.Writes.size();
  ASSERT_EQ(Client.SetVariable(u"Gone", TestVendorGuid, 0, {}), EFI_SUCCESS);
  ASSERT_NE(State.HobStoreBase, 0u) << "the flush failed: the HOB store stays";
  EXPECT_FALSE(Cache->Cached().HobFlushComplete);
  ExpectRead(u"Gone", std::nullopt);
  ExpectRead(u"Other", Bytes{2});
  EXPECT_EQ(Enumerate(), (std::vector<std::u16string>{u"Other"}));
}

} // namespace
