// PKCS#7 verification on SignedData made by `openssl cms`, each case both as
// openssl wrote it (inside its ContentInfo) and as the bare SignedData.
#include <gtest/gtest.h>

#include "tests/variable/crypto/CountingPool.h"
#include "tests/variable/crypto/CryptoTestData.h"

using namespace Ostrel;

namespace {

// The buffers are held by value because many cases are built from temporaries, such as a message
// with one byte flipped.
struct Case {
  const char *What;
  Bytes Signed;
  Bytes Trusted;
  Bytes Data;
  bool Verifies;
};

// One expectation covers both forms: unwrapping the message must not change the answer. The word
// "bare" in the output tells which of the two failed.
void CheckBothForms(const Case &Each) {
  SCOPED_TRACE(Each.What);
  EXPECT_EQ(Verify(Each.Signed, Each.Trusted, Each.Data), Each.Verifies ? TRUE : FALSE);
  EXPECT_EQ(Verify(BareSignedData(Each.Signed), Each.Trusted, Each.Data),
            Each.Verifies ? TRUE : FALSE)
      << "bare";
}

TEST(CryptoVerifyPkcs7, ChainsToTheTrustedCertificateWhateverItsDatesKeyUsageOrPlace) {
  const CryptoMaterial &M = Material();
  // The trusted certificate may stand anywhere on the signer's path: root, intermediate or the
  // signer itself. With two signers each one needs such a path. The root signs the second time,
  // and it does not chain to the intermediate, so trusting the intermediate alone fails the whole
  // message although the leaf's signature would pass.
  const Case Cases[] = {
      {"a leaf chaining to the trusted root", M.SignedByLeaf, M.Root, M.Data, true},
      {"a chain that ends in a trusted intermediate", M.SignedByLeaf, M.Intermediate, M.Data, true},
      {"the signer's own certificate trusted", M.SignedByLeaf, M.Leaf, M.Data, true},
      {"a signer that expired in 2001", M.SignedByExpired, M.Root, M.Data, true},
      {"a signer allowed code signing alone", M.SignedByCodeSigning, M.Root, M.Data, true},
      {"a SHA-1 digest", M.SignedByLeafSha1, M.Root, M.Data, true},
      {"a SHA-384 digest", M.SignedByLeafSha384, M.Root, M.Data, true},
      {"a SHA-512 digest", M.SignedByLeafSha512, M.Root, M.Data, true},
      {"two signers, both under the root", M.SignedByLeafAndRoot, M.Root, M.Data, true},
      {"two signers, one outside the trusted intermediate", M.SignedByLeafAndRoot, M.Intermediate,
       M.Data, false},
      {"an unrelated trusted root", M.SignedByLeaf, M.Unrelated, M.Data, false},
      {"an EC certificate trusted", M.SignedByLeaf, M.Ec, M.Data, false},
      {"a trusted certificate cut short", M.SignedByLeaf, Bytes(M.Root.begin(), M.Root.end() - 1),
       M.Data, false},
  };
  for (const Case &Each : Cases) {
    CheckBothForms(Each);
  }
}

TEST(CryptoVerifyPkcs7, OneChangedByteOfDataSignatureOrCertificateFails) {
  const CryptoMaterial &M = Material();
  // The first row verifies and each other row differs from it by one change, so that change alone
  // explains the failure. The message's last byte belongs to the signature because the signer
  // infos close a SignedData and the signature closes a signer info without unsigned attributes.
  // The 1 given for the root picks the second place its name occurs: a self-signed certificate
  // holds the name twice, issuer first.
  const Case Cases[] = {
      {"unchanged", M.SignedByLeaf, M.Root, M.Data, true},
      {"the first byte of the data", M.SignedByLeaf, M.Root, WithByteFlipped(M.Data, 0), false},
      {"the last byte of the data", M.SignedByLeaf, M.Root,
       WithByteFlipped(M.Data, M.Data.size() - 1), false},
      {"the data one byte short", M.SignedByLeaf, M.Root, Bytes(M.Data.begin(), M.Data.end() - 1),
       false},
      {"the signature's last byte", WithByteFlipped(M.SignedByLeaf, M.SignedByLeaf.size() - 1),
       M.Root, M.Data, false},
      {"the signer's certificate carried in the message",
       WithTextChanged(M.SignedByLeaf, "Test Leaf"), M.Root, M.Data, false},
      {"the intermediate's name in a carried certificate",
       WithTextChanged(M.SignedByLeaf, "Test Intermediate"), M.Root, M.Data, false},
      // Its subject: the name the intermediate's issuer is matched with.
      {"the trusted certificate", M.SignedByLeaf, WithTextChanged(M.Root, "Test Root", 1), M.Data,
       false},
  };
  for (const Case &Each : Cases) {
    CheckBothForms(Each);
  }
}

TEST(CryptoVerifyPkcs7, NegativeLengthsAndMissingBuffersFailBeforeAnythingIsParsed) {
  const CryptoMaterial &M = Material();
  const Bytes &P7 = M.SignedByLeaf;
  // Raw pointers and separate lengths, unlike the Bytes of the other cases, so that a row can pair
  // a real buffer with a false length or pass null.
  struct Call {
    const char *What;
    const UINT8 *P7Data;
    UINTN P7Length;
    const UINT8 *Cert;
    UINTN CertLength;
    const UINT8 *Data;
    UINTN DataLength;
  };
  // Each row spoils one buffer or length and keeps the others valid. Read as signed 32-bit
  // numbers, 0xFFFFFFFF is -1 and 0x80000000 is the lowest value, -2147483648, so both ends of the
  // negative range are tried.
  const Call Calls[] = {
      {"DataLength -1", P7.data(), P7.size(), M.Root.data(), M.Root.size(), M.Data.data(),
       0xFFFFFFFFu},
      {"P7Length 0x80000000", P7.data(), 0x80000000u, M.Root.data(), M.Root.size(), M.Data.data(),
       M.Data.size()},
      {"CertLength -1", P7.data(), P7.size(), M.Root.data(), 0xFFFFFFFFu, M.Data.data(),
       M.Data.size()},
      {"no trusted certificate", P7.data(), P7.size(), nullptr, 0, M.Data.data(), M.Data.size()},
      {"no data", P7.data(), P7.size(), M.Root.data(), M.Root.size(), nullptr, 0},
      {"no signed data", nullptr, 0, M.Root.data(), M.Root.size(), M.Data.data(), M.Data.size()},
  };
  for (const Call &Each : Calls) {
    SCOPED_TRACE(Each.What);
    // Read again for each row, so that the comparison below covers this one call.
    const size_t Requests = CountingPool::Requests();
    EXPECT_EQ(CryptoVerifyPkcs7(Each.P7Data, Each.P7Length, Each.Cert, Each.CertLength, Each.Data,
                                Each.DataLength),
              FALSE);
    // Neither OpenSSL nor the wrapping allocated: nothing was parsed or registered.
    EXPECT_EQ(CountingPool::Requests(), Requests);
  }
}

TEST(CryptoVerifyPkcs7, BytesThatAreNoSignedDataFail) {
  const CryptoMaterial &M = Material();
  // DER SignedData begins with the SEQUENCE tag 0x30, which this filler byte is not.
  const Bytes Garbage(300, 0x5A);
  EXPECT_EQ(Verify(Garbage, M.Root, M.Data), FALSE);
  // With its last byte gone, the outer length promises more than the buffer holds.
  EXPECT_EQ(Verify(Bytes(M.SignedByLeaf.begin(), M.SignedByLeaf.end() - 1), M.Root, M.Data), FALSE);
  // Here the pointer is valid and only the length is zero, unlike the null row of the test above.
  EXPECT_EQ(CryptoVerifyPkcs7(Garbage.data(), 0, M.Root.data(), M.Root.size(), M.Data.data(),
                              M.Data.size()),
            FALSE);
  EXPECT_EQ(Verify(M.Root, M.Root, M.Data), FALSE) << "a certificate for a signature";
}

} // namespace
