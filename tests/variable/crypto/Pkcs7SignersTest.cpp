// The signer buffer of a SignedData.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/variable/crypto/CountingPool.h"
#include "tests/variable/crypto/CryptoTestData.h"

using namespace Ostrel;

namespace {

// Holds copies of both buffers, so that the pool's own can be freed before a test compares them.
// After a failed call both copies stay empty.
struct Signers {
  BOOLEAN Found = FALSE;
  Bytes Stack;
  Bytes Trusted;
};

Signers GetSigners(const Bytes &Signed) {
  UINT8 *Stack = reinterpret_cast<UINT8 *>(1); // must be replaced on every path
  UINT8 *Trusted = reinterpret_cast<UINT8 *>(1);
  UINTN StackLength = 0;
  UINTN TrustedLength = 0;
  Signers Result;
  Result.Found = CryptoGetPkcs7Signers(Signed.data(), Signed.size(), &Stack, &StackLength, &Trusted,
                                       &TrustedLength);
  // Lengths are used only after success. After a failure the starting value 1, which is neither
  // null nor a real buffer, shows up here if the call left an output alone.
  if (Result.Found) {
    Result.Stack.assign(Stack, Stack + StackLength);
    Result.Trusted.assign(Trusted, Trusted + TrustedLength);
  } else {
    EXPECT_EQ(Stack, nullptr);
    EXPECT_EQ(Trusted, nullptr);
  }
  // Runs on both paths. A failed call has set the pointer to null, which the free function
  // accepts.
  CryptoFreeSignerBuffer(Stack);
  CryptoFreeSignerBuffer(Trusted);
  return Result;
}

// The count byte, then each certificate behind its little-endian length.
Bytes SignerBuffer(std::initializer_list<const Bytes *> Certificates) {
  Bytes Buffer{static_cast<uint8_t>(Certificates.size())};
  for (const Bytes *Certificate : Certificates) {
    const uint32_t Length = static_cast<uint32_t>(Certificate->size());
    // Least significant byte first: a length of 300, 0x12C, is written as 2C 01 00 00.
    for (int Shift = 0; Shift < 32; Shift += 8) {
      Buffer.push_back(static_cast<uint8_t>(Length >> Shift));
    }
    Buffer.insert(Buffer.end(), Certificate->begin(), Certificate->end());
  }
  return Buffer;
}

TEST(CryptoGetPkcs7Signers, ListsTheSignersLastSignerInfoFirstAndTrustsTheFirst) {
  const CryptoMaterial &M = Material();
  struct Case {
    const char *What;
    const Bytes &Signed;
    Bytes Stack;
    const Bytes &Trusted;
  };
  // The SignerBuffer arguments stand in the expected output order. For two signers the root comes
  // first in the stack, while the trusted output is still the leaf.
  const Case Cases[] = {
      {"one signer", M.SignedByLeaf, SignerBuffer({&M.Leaf}), M.Leaf},
      {"the leaf, then the root", M.SignedByLeafAndRoot, SignerBuffer({&M.Root, &M.Leaf}), M.Leaf},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    // The braced list holds copies of both forms and lives until the loop ends, so Form never
    // refers to a dead temporary.
    for (const Bytes &Form : {Each.Signed, BareSignedData(Each.Signed)}) {
      (void)GetSigners(Form); // OpenSSL's tables as a first call leaves them
      const POOL_USAGE Before = SettledUsage();
      const Signers Found = GetSigners(Form);
      ASSERT_TRUE(Found.Found);
      EXPECT_EQ(Found.Stack, Each.Stack);
      EXPECT_EQ(Found.Trusted, Each.Trusted);
      EXPECT_EQ(SettledUsage(), Before);
    }
  }
}

TEST(CryptoGetPkcs7Signers, FailsWithBothBuffersNull) {
  const CryptoMaterial &M = Material();
  // The three inputs fail in different ways: repeated SEQUENCE tags, well-formed DER of another
  // type, and a real message that lacks its last byte.
  EXPECT_FALSE(GetSigners(Bytes(400, 0x30)).Found);
  EXPECT_FALSE(GetSigners(M.Root).Found);
  EXPECT_FALSE(GetSigners(Bytes(M.SignedByLeaf.begin(), M.SignedByLeaf.end() - 1)).Found);

  UINT8 *Stack = nullptr;
  UINT8 *Trusted = nullptr;
  UINTN StackLength = 0;
  UINTN TrustedLength = 0;
  // As a signed 32-bit number this length is negative. The buffer is far shorter, so the call has
  // to refuse on the number alone.
  EXPECT_FALSE(CryptoGetPkcs7Signers(M.SignedByLeaf.data(), 0x80000000u, &Stack, &StackLength,
                                     &Trusted, &TrustedLength));
  EXPECT_EQ(Stack, nullptr);
  EXPECT_EQ(Trusted, nullptr);
  EXPECT_FALSE(CryptoGetPkcs7Signers(M.SignedByLeaf.data(), M.SignedByLeaf.size(), nullptr,
                                     &StackLength, &Trusted, &TrustedLength));
  CryptoFreeSignerBuffer(nullptr);
}

// Whichever allocation is refused, nothing is handed out and nothing is kept.
TEST(CryptoGetPkcs7Signers, ARefusedAllocationAnywhereFreesEveryPartialBuffer) {
  const Bytes &Signed = Material().SignedByLeafAndRoot;
  (void)GetSigners(Signed); // OpenSSL's tables as a first call leaves them
  const POOL_USAGE Before = SettledUsage();
  const size_t First = CountingPool::Allocations();
  ASSERT_TRUE(GetSigners(Signed).Found);
  // Counted after the warm-up call, so that allocations made only once do not inflate the number.
  const size_t Needed = CountingPool::Allocations() - First;
  ForEachExhaustionPoint(Needed, [&](size_t Allowed) {
    SCOPED_TRACE(Allowed);
    // Declared outside the inner block, which ends the limit before the usage is read and the
    // result checked.
    Signers Found;
    {
      ScopedPoolLimit Limit(Allowed);
      Found = GetSigners(Signed);
    }
    EXPECT_FALSE(Found.Found);
    EXPECT_EQ(SettledUsage(), Before);
  });
}

} // namespace
