// Where the crypto services get their memory: MM pool alone, never the host
// heap, files or environment; nothing kept from one call to the next; and a
// clean failure when the pool runs out.
#include <gtest/gtest.h>

#include "tests/variable/crypto/CountingPool.h"
#include "tests/variable/crypto/CryptoTestData.h"
#include "tests/variable/crypto/HostCallProbe.h"

using namespace Ostrel;

namespace {

// One of everything the authentication layer asks of the crypto services.
bool UseEveryService(const CryptoMaterial &M, const Bytes &BareLeaf) {
  UINT8 *Stack = nullptr;
  UINT8 *Trusted = nullptr;
  UINTN StackLength = 0;
  UINTN TrustedLength = 0;
  const bool Signers =
      CryptoGetPkcs7Signers(M.SignedByLeafAndRoot.data(), M.SignedByLeafAndRoot.size(), &Stack,
                            &StackLength, &Trusted, &TrustedLength);
  CryptoFreeSignerBuffer(Stack);
  CryptoFreeSignerBuffer(Trusted);
  CHAR8 Name[CRYPTO_COMMON_NAME_SIZE];
  const UINT8 *Tbs = nullptr;
  UINTN TbsSize = 0;
  alignas(8) UINT8 Context[SHA256_CONTEXT_SIZE];
  UINT8 Digest[SHA256_DIGEST_SIZE];
  return Verify(M.SignedByLeaf, M.Root, M.Data) && Verify(BareLeaf, M.Intermediate, M.Data) &&
         Verify(M.SignedByLeafAndRoot, M.Root, M.Data) && Signers &&
         CryptoGetCertCommonName(M.Leaf.data(), M.Leaf.size(), Name) &&
         CryptoGetCertTbs(M.Leaf.data(), M.Leaf.size(), &Tbs, &TbsSize) &&
         CryptoCertHasRsaKey(M.Leaf.data(), M.Leaf.size()) && CryptoSha256Start(Context) &&
         CryptoSha256Update(Context, Tbs, TbsSize) && CryptoSha256Finish(Context, Digest);
}

TEST(CryptoMemory, EveryServiceDrawsOnMmPoolAloneAndNeverOnTheHost) {
  const CryptoMaterial &M = Material();
  const Bytes BareLeaf = BareSignedData(M.SignedByLeaf);
  const size_t Allocations = CountingPool::Allocations();
  ArmHostCallProbe();
  const bool Used = UseEveryService(M, BareLeaf);
  const HOST_CALLS Calls = DisarmHostCallProbe();
  EXPECT_TRUE(Used);
  EXPECT_TRUE(Calls.None()) << Calls.Allocations << " host allocations, " << Calls.FileOpens
                            << " files, " << Calls.EnvironmentReads << " variables, "
                            << Calls.LibraryLoads << " libraries; first: " << Calls.FirstName;
  EXPECT_GT(CountingPool::Allocations(), Allocations);
  EXPECT_EQ(CountingPool::OtherTypeRequests(), 0u);
}

TEST(CryptoMemory, ThousandsOfCallsLeavePoolUsageWhereTheFirstLeftIt) {
  const CryptoMaterial &M = Material();
  const Bytes BareLeaf = BareSignedData(M.SignedByLeaf);
  // The first calls fill OpenSSL's global tables, which stay.
  ASSERT_TRUE(UseEveryService(M, BareLeaf));
  const POOL_USAGE AfterFirst = CountingPool::Usage();
  for (int Round = 0; Round < 2000; Round++) {
    ASSERT_TRUE(Verify(Round % 2 ? BareLeaf : M.SignedByLeaf, M.Root, M.Data)) << Round;
  }
  for (int Round = 0; Round < 50; Round++) {
    ASSERT_TRUE(UseEveryService(M, BareLeaf)) << Round;
  }
  EXPECT_EQ(CountingPool::Usage(), AfterFirst);
}

TEST(CryptoMemory, AVerificationThatRunsOutOfPoolFailsCleanlyWhereverItRunsOut) {
  const CryptoMaterial &M = Material();
  ASSERT_TRUE(Verify(M.SignedByLeaf, M.Root, M.Data));
  const size_t Start = CountingPool::Allocations();
  ASSERT_TRUE(Verify(M.SignedByLeaf, M.Root, M.Data));
  const size_t Needed = CountingPool::Allocations() - Start;
  ASSERT_GT(Needed, 100u);

  ForEachExhaustionPoint(Needed, [&](size_t Allowed) {
    ScopedPoolLimit Limit(Allowed);
    EXPECT_FALSE(Verify(M.SignedByLeaf, M.Root, M.Data)) << "out of pool after " << Allowed;
  });

  // Nothing was lost on the way: the same calls leave the pool as they did.
  ASSERT_TRUE(Verify(M.SignedByLeaf, M.Root, M.Data));
  const POOL_USAGE Settled = CountingPool::Usage();
  ASSERT_TRUE(Verify(M.SignedByLeaf, M.Root, M.Data));
  EXPECT_EQ(CountingPool::Usage(), Settled);
}

} // namespace
