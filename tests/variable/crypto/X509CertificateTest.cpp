// Reading one DER certificate: its commonName, its TBSCertificate, its key.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "tests/variable/crypto/CountingPool.h"
#include "tests/variable/crypto/CryptoTestData.h"

using namespace Ostrel;

namespace {

TEST(CryptoGetCertCommonName, GivesTheNameAsUtf8CutTo127Bytes) {
  const CryptoMaterial &M = Material();
  struct Case {
    const char *What;
    const Bytes &Certificate;
    std::string Name;
  };
  const Case Cases[] = {
      {"the leaf", M.Leaf, "Test Leaf"},
      {"an EC certificate", M.Ec, "Test EC"},
      {"a 200-byte name", M.LongName, M.LongCommonName.substr(0, 127)},
  };
  // Guards the last case: a name of 127 bytes or fewer would pass without being cut.
  ASSERT_EQ(M.LongCommonName.size(), 200u);
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    CHAR8 Name[CRYPTO_COMMON_NAME_SIZE];
    // OpenSSL's tables as a first call leaves them.
    (void)CryptoGetCertCommonName(Each.Certificate.data(), Each.Certificate.size(), Name);
    const POOL_USAGE Before = SettledUsage();
    // Wipes the name the warm-up call left, without which a second call that wrote nothing would
    // pass. The filler is not zero, so a missing terminator shows as well.
    std::memset(Name, 0x7E, sizeof(Name));
    ASSERT_TRUE(CryptoGetCertCommonName(Each.Certificate.data(), Each.Certificate.size(), Name));
    EXPECT_EQ(std::string(Name), Each.Name);
    EXPECT_EQ(SettledUsage(), Before);
  }
}

TEST(CryptoGetCertCommonName, FailsWithoutACommonNameOrACertificate) {
  const CryptoMaterial &M = Material();
  CHAR8 Name[CRYPTO_COMMON_NAME_SIZE] = "untouched";
  // The refusals cover a certificate without the name, one cut short, a negative length, a signed
  // message in place of a certificate, and a null pointer with a length.
  EXPECT_FALSE(CryptoGetCertCommonName(M.NoName.data(), M.NoName.size(), Name));
  EXPECT_FALSE(CryptoGetCertCommonName(M.Leaf.data(), M.Leaf.size() - 1, Name));
  EXPECT_FALSE(CryptoGetCertCommonName(M.Leaf.data(), 0xFFFFFFFFu, Name));
  EXPECT_FALSE(CryptoGetCertCommonName(M.SignedByLeaf.data(), M.SignedByLeaf.size(), Name));
  EXPECT_FALSE(CryptoGetCertCommonName(nullptr, 10, Name));
  // One look at the end is enough for all five calls, since a write by any of them would have
  // changed the text.
  EXPECT_STREQ(Name, "untouched");
}

// Where openssl asn1parse puts the certificate's first element.
void TbsOffsets(const std::string &Asn1, size_t *Offset, size_t *Size) {
  std::smatch Line;
  // Depth 1 is directly inside the outer SEQUENCE, and the search stops at the first match. A line
  // with offset 4, hl=4 and l=600 gives Offset 4 and Size 604, header included.
  const std::regex Second(R"((\d+):d=1\s+hl=(\d+)\s+l=\s*(\d+)\s+cons: SEQUENCE)");
  ASSERT_TRUE(std::regex_search(Asn1, Line, Second)) << Asn1;
  *Offset = std::stoul(Line[1]);
  *Size = std::stoul(Line[2]) + std::stoul(Line[3]);
}

TEST(CryptoGetCertTbs, PointsAtTheTbsCertificateWithItsHeader) {
  const Bytes &Leaf = Material().Leaf;
  size_t Offset = 0;
  size_t Size = 0;
  TbsOffsets(Material().LeafAsn1, &Offset, &Size);
  const UINT8 *Tbs = nullptr;
  UINTN TbsSize = 0;
  ASSERT_TRUE(CryptoGetCertTbs(Leaf.data(), Leaf.size(), &Tbs, &TbsSize));
  // Compares addresses, not contents: the result points into the caller's buffer, so it is usable
  // only as long as that buffer.
  EXPECT_EQ(Tbs, Leaf.data() + Offset);
  EXPECT_EQ(TbsSize, Size);
}

TEST(CryptoGetCertTbs, RefusesWhatIsNotTwoNestedSequencesWithinTheGivenBytes) {
  const Bytes &Leaf = Material().Leaf;
  struct Case {
    const char *What;
    Bytes Certificate;
    // Kept apart from the vector's own size, so that a row can claim fewer or more bytes than it
    // holds.
    UINTN Size;
  };
  // Changes one byte in a copy of the leaf. Its outer header takes bytes 0 to 3, so byte 4 is the
  // inner tag, byte 5 the form of the inner length and byte 6 that length's high byte. Tag 0xB0
  // has the same low six bits as SEQUENCE, 0x30, and differs only in its class.
  auto With = [&](size_t Offset, uint8_t Value) {
    Bytes Changed = Leaf;
    Changed[Offset] = Value;
    return Changed;
  };
  const Case Cases[] = {
      {"cut one byte short", Leaf, Leaf.size() - 1},
      {"only the outer header", Leaf, 4},
      {"a SET outside", With(0, 0x31), Leaf.size()},
      {"a SET inside", With(4, 0x31), Leaf.size()},
      {"a context tag 16 inside", With(4, 0xB0), Leaf.size()},
      {"an inner length past the outer contents", With(6, 0xFF), Leaf.size()},
      {"an indefinite inner length", With(5, 0x80), Leaf.size()},
      {"a negative size", Leaf, 0xFFFFFFFFu},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    const UINT8 *Tbs = nullptr;
    UINTN TbsSize = 0;
    EXPECT_FALSE(CryptoGetCertTbs(Each.Certificate.data(), Each.Size, &Tbs, &TbsSize));
  }
}

TEST(CryptoCertHasRsaKey, AcceptsOnlyAParsedCertificateWithAnRsaKey) {
  const CryptoMaterial &M = Material();
  struct Case {
    const char *What;
    const UINT8 *Certificate;
    UINTN Size;
    BOOLEAN HasRsaKey;
  };
  // The EC row parses and is turned down for its key; the rows after it fail on the bytes, the
  // length or the pointer.
  const Case Cases[] = {
      {"the leaf", M.Leaf.data(), M.Leaf.size(), TRUE},
      {"the root", M.Root.data(), M.Root.size(), TRUE},
      {"an EC key", M.Ec.data(), M.Ec.size(), FALSE},
      {"cut short", M.Leaf.data(), M.Leaf.size() - 1, FALSE},
      {"empty", M.Leaf.data(), 0, FALSE},
      {"a negative size", M.Leaf.data(), 0x80000000u, FALSE},
      {"no certificate", nullptr, 100, FALSE},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    (void)CryptoCertHasRsaKey(Each.Certificate,
                              Each.Size); // OpenSSL's tables as a first call leaves them
    const POOL_USAGE Before = SettledUsage();
    EXPECT_EQ(CryptoCertHasRsaKey(Each.Certificate, Each.Size), Each.HasRsaKey);
    // Checked for refused rows too, so a certificate that was parsed and then turned down must
    // also have been released.
    EXPECT_EQ(SettledUsage(), Before);
  }
}

} // namespace
