// The ContentInfo header given to a bare SignedData.
#include <gtest/gtest.h>

#include "tests/variable/crypto/CountingPool.h"
#include "tests/variable/crypto/CryptoTestData.h"
#include "variable/crypto/Pkcs7SignedData.h"

using namespace Ostrel;

namespace {

// Der may point into Copy, which is local, so the bytes are copied out before returning. A failed
// wrap marks the test as failed and yields an empty result.
Bytes Wrapped(const Bytes &Blob) {
  CryptoBuffer Copy;
  ByteView Der;
  if (!WrapPkcs7Data(ByteView(Blob.data(), Blob.size()), &Copy, &Der)) {
    ADD_FAILURE() << "not wrapped";
    return {};
  }
  return Bytes(Der.Bytes(), Der.Bytes() + Der.Length());
}

TEST(Pkcs7Wrap, ABareSignedDataGetsBackTheNineteenBytesOpenSslWrote) {
  const CryptoMaterial &M = Material();
  for (const Bytes *Signed : {&M.SignedByLeaf, &M.SignedByLeafAndRoot, &M.SignedByExpired}) {
    const Bytes Bare = BareSignedData(*Signed);
    ASSERT_EQ(Bare.size() + PKCS7_WRAP_HEADER_SIZE, Signed->size());
    EXPECT_EQ(Wrapped(Bare), *Signed);
  }
}

TEST(Pkcs7Wrap, AWrappedSignedDataIsUsedWhereItLies) {
  const Bytes &Signed = Material().SignedByLeaf;
  const size_t Requests = CountingPool::Requests();
  CryptoBuffer Copy;
  ByteView Der;
  ASSERT_TRUE(WrapPkcs7Data(ByteView(Signed.data(), Signed.size()), &Copy, &Der));
  // The same address, not just equal bytes: the view must point into the caller's blob.
  EXPECT_EQ(Der.Bytes(), Signed.data());
  EXPECT_EQ(Der.Length(), Signed.size());
  EXPECT_EQ(Copy.Get(), nullptr);
  EXPECT_EQ(CountingPool::Requests(), Requests);
}

TEST(Pkcs7Wrap, OnlyTheFullSignedDataHeaderCountsAsWrapped) {
  const Bytes &Signed = Material().SignedByLeaf;
  struct Case {
    const char *What;
    Bytes Blob;
    bool AlreadyWrapped;
  };
  // Offset 4 holds the OID's tag, 14 its last byte, and 16 the 0x82 that announces two length
  // bytes. The check ends there, so 17 bytes are enough and the length bytes at 17 and 18 are not
  // needed.
  const Case Cases[] = {
      {"openssl's ContentInfo", Signed, true},
      {"the header alone", Bytes(Signed.begin(), Signed.begin() + 17), true},
      {"one byte short of the header", Bytes(Signed.begin(), Signed.begin() + 16), false},
      {"another content type", WithByteFlipped(Signed, 14), false},
      {"a one-byte content length",
       [&] {
         Bytes Blob = Signed;
         // 0x81 announces one length byte where 0x82 announces two.
         Blob[16] = 0x81;
         return Blob;
       }(),
       false},
      {"no OID tag", WithByteFlipped(Signed, 4), false},
      {"five bytes", Bytes{1, 2, 3, 4, 5}, false},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    EXPECT_EQ(IsWrappedPkcs7(ByteView(Each.Blob.data(), Each.Blob.size())), Each.AlreadyWrapped);
  }
}

TEST(Pkcs7Wrap, HeaderLengthsAreBigEndianAndBoundedBySixteenBits) {
  // The inner length is the blob's 2 bytes. The outer one is 0x11, or 17: 11 bytes of OID, 4 of
  // inner tag and length, and the 2 of the blob.
  const Bytes Short = Wrapped({0xAB, 0xCD});
  EXPECT_EQ(Short, (Bytes{0x30, 0x82, 0x00, 0x11, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                          0x0D, 0x01, 0x07, 0x02, 0xA0, 0x82, 0x00, 0x02, 0xAB, 0xCD}));

  const Bytes Longest = Wrapped(Bytes(PKCS7_WRAP_MAX_BARE_SIZE, 0x30));
  // The outer length is at its limit of 65535, and its own tag and length add 4, which makes
  // 65539. The inner length is 65535 - 15 = 65520, or 0xFFF0.
  ASSERT_EQ(Longest.size(), 65539u);
  EXPECT_EQ(Longest[2], 0xFF);
  EXPECT_EQ(Longest[3], 0xFF);
  EXPECT_EQ(Longest[17], 0xFF);
  EXPECT_EQ(Longest[18], 0xF0);

  // One more and the lengths would be cut to 16 bits: refused before any allocation.
  const Bytes TooLong(PKCS7_WRAP_MAX_BARE_SIZE + 1, 0x30);
  const size_t Requests = CountingPool::Requests();
  CryptoBuffer Copy;
  ByteView Der;
  EXPECT_FALSE(WrapPkcs7Data(ByteView(TooLong.data(), TooLong.size()), &Copy, &Der));
  EXPECT_EQ(CountingPool::Requests(), Requests);
}

// A bare blob needs a new buffer to hold the header in front of it, so with no allocation allowed
// the wrap has to report failure.
TEST(Pkcs7Wrap, ARefusedCopyFailsTheWrap) {
  const Bytes Bare = BareSignedData(Material().SignedByLeaf);
  ScopedPoolLimit Empty(0);
  CryptoBuffer Copy;
  ByteView Der;
  EXPECT_FALSE(WrapPkcs7Data(ByteView(Bare.data(), Bare.size()), &Copy, &Der));
}

} // namespace
