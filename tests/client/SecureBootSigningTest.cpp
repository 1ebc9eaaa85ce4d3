// The client's own signing and signature lists against what efitools makes
// of the same inputs, and the reading of lists, certificates and times.
#include <gtest/gtest.h>

#include <cstring>

#include "SignatureList.h"
#include "VariableVendorGuids.h"
#include "client/SecureBootSigning.h"
#include "client/SecureBootState.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/SecureBootKeys.h"

using namespace MmClient;

namespace {

// Owner written into the certificate lists. The state test also uses it as a signature type
// without a known name, so that its GUID is printed instead.
constexpr EFI_GUID OWNER = {
    0x0F2BBB7C, 0x4BD1, 0x4C31, {0x9C, 0x5E, 0x19, 0xD0, 0xB5, 0xE8, 0xD2, 0xA7}};
constexpr EFI_GUID PRIVATE_GUID = {
    0x5E1B7A9C, 0x2D44, 0x4F0A, {0x8C, 0x31, 0x6B, 0x90, 0x2E, 0x77, 0xD1, 0x05}};

Signer SignerOf(const SigningKey &Key) {
  return Signer::FromFiles(Key.Certificate, Key.PrivateKey);
}

TEST(SecureBootSigning, ACertificateListIsWhatCertToEfiSigListWrites) {
  const SecureBootKeys &Keys = SharedSecureBootKeys();
  EXPECT_EQ(CertificateList(Keys.Pk.Der, OWNER), EfitoolsSignatureList(Keys.Pk));
  EXPECT_EQ(ReadCertificate(Keys.Pk.Certificate), Keys.Pk.Der) << "PEM";
  ScratchDirectory Directory("der");
  // The same certificate stored as raw DER reads back identically, so a caller need not say which
  // of the two encodings a file holds.
  EXPECT_EQ(ReadCertificate(WriteFileBytes(Directory / "pk.der", Keys.Pk.Der)), Keys.Pk.Der)
      << "DER";
}

// The same write, time and key give the same bytes as sign-efi-sig-list:
// the descriptor, the SignedData and the payload.
TEST(SecureBootSigning, ASignedWriteIsWhatSignEfiSigListWrites) {
  const SecureBootKeys &Keys = SharedSecureBootKeys();
  const std::vector<uint8_t> Pk = EfitoolsSignatureList(Keys.Pk);
  const std::vector<uint8_t> Kek = EfitoolsSignatureList(Keys.Kek);
  // Both sides get this fixed time because it is part of what is signed; two readings of a clock
  // could differ and change the bytes.
  const EFI_TIME Time = MakeTime(2025, 2, 28, 23, 59, 58);
  struct Case {
    const char *Variable;
    std::u16string Name;
    EFI_GUID Guid;
    // 0x27 is non-volatile 1, boot service 2, runtime 4 and time-based authenticated 0x20; the db
    // case adds append write 0x40 and becomes 0x67.
    uint32_t Attributes;
    std::vector<uint8_t> Payload;
    const SigningKey *Signer;
    // Must agree with the 0x40 bit in Attributes: SignWrite learns of an append from the
    // attributes, the efitools side from this flag.
    bool Append;
    // Set for Private1 alone. The PK, KEK and db cases hand the efitools side no GUID, while
    // SignWrite takes one from Guid in every case.
    std::optional<std::string> GuidText;
  };
  // The second case has an empty payload, the form of a deletion; name, GUID, attributes and time
  // are still signed. PK signs itself and KEK, and KEK signs db, as the Secure Boot key hierarchy
  // has it.
  const Case Cases[] = {
      {"PK", u"PK", EFI_GLOBAL_VARIABLE, 0x27, Pk, &Keys.Pk, false, std::nullopt},
      {"PK", u"PK", EFI_GLOBAL_VARIABLE, 0x27, {}, &Keys.Pk, false, std::nullopt},
      {"KEK", u"KEK", EFI_GLOBAL_VARIABLE, 0x27, Kek, &Keys.Pk, false, std::nullopt},
      {"db", u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x67, Kek, &Keys.Kek, true, std::nullopt},
      {"Private1",
       u"Private1",
       PRIVATE_GUID,
       0x27,
       {1, 2, 3},
       &Keys.Private,
       false,
       GuidText(PRIVATE_GUID)},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(std::string(Each.Variable) + (Each.Append ? " append" : "") +
                 (Each.Payload.empty() ? " empty" : ""));
    const AuthenticatedWrite Write = {Each.Name, Each.Guid, Each.Attributes, Time, Each.Payload};
    // Comparing whole buffers works because the signature takes no random input. A salted
    // signature scheme would fail here even if its result verified.
    EXPECT_EQ(SignWrite(Write, SignerOf(*Each.Signer)),
              EfitoolsSignedWrite(Each.Variable, Each.Payload, *Each.Signer, Time, Each.Append,
                                  Each.GuidText));
  }
}

TEST(SecureBootSigning, SignersAreAKeyAndItsCertificate) {
  const SecureBootKeys &Keys = SharedSecureBootKeys();
  EXPECT_EQ(SignerOf(Keys.Pk).CertificateDer(), Keys.Pk.Der);
  EXPECT_THROW(Signer::FromFiles(Keys.Pk.Certificate, Keys.OtherPk.PrivateKey), Host::Error);
  EXPECT_THROW(Signer::FromFiles(Keys.Directory / "none.pem", Keys.Pk.PrivateKey), Host::Error);
  EXPECT_THROW(Signer::FromFiles(Keys.Pk.PrivateKey, Keys.Pk.PrivateKey), Host::Error);
  EXPECT_THROW(Signer::FromFiles(Keys.Pk.Certificate, Keys.Pk.Certificate), Host::Error);
}

TEST(SecureBootSigning, TimesAreReadAsUtcToTheSecond) {
  const EFI_TIME Time = ParseTime("2024-02-29 07:08:09");
  const EFI_TIME Other = ParseTime("2024-02-29T07:08:09");
  EXPECT_EQ(std::memcmp(&Time, &Other, sizeof(Time)), 0);
  const EFI_TIME Expected = MakeTime(2024, 2, 29, 7, 8, 9);
  EXPECT_EQ(std::memcmp(&Time, &Expected, sizeof(Time)), 0);
  EXPECT_EQ(TimeText(Time), "2024-02-29 07:08:09");
  for (const char *Bad : {"2024-13-01 00:00:00", "2024-01-00 00:00:00", "2024-01-01 24:00:00",
                          "2024-01-01 00:60:00", "2024-01-01 00:00:60", "2024-01-01",
                          "2024-01-01 00:00:00x", "1899-12-31 23:59:59", "2024-01-01_00:00:00"}) {
    EXPECT_THROW(ParseTime(Bad), Host::Error) << Bad;
  }
  const EFI_TIME Now = CurrentTime();
  EXPECT_GE(Now.Year, 2024);
  EXPECT_EQ(Now.Nanosecond, 0u);
  EXPECT_EQ(Now.TimeZone, 0);
}

TEST(SecureBootSigning, ListsAreReadBackSignatureBySignature) {
  const SecureBootKeys &Keys = SharedSecureBootKeys();
  // A hash list without a signature header: 28 bytes of list header, then two entries of 48 bytes,
  // each 16 of owner and 32 of SHA-256, for a size of 28 + 96 = 124.
  EFI_SIGNATURE_LIST Hashes = {EFI_CERT_SHA256_GUID, 28 + 2 * 48, 0, 48};
  std::vector<uint8_t> Lists = CertificateList(Keys.Kek.Der, OWNER);
  const auto *Header = reinterpret_cast<const uint8_t *>(&Hashes);
  Lists.insert(Lists.end(), Header, Header + sizeof(Hashes));
  for (uint8_t Index = 0; Index < 2; Index++) {
    Lists.insert(Lists.end(), 16, 0xE0);
    Lists.insert(Lists.end(), 32, Index);
  }
  // Three bytes are too few for another 28-byte list header; they must be counted as unread and
  // not spoil the lists before them.
  Lists.insert(Lists.end(), {1, 2, 3});

  const SignatureListing Listing = ReadSignatureLists(Lists);
  // One certificate from the first list and two hashes from the second, flattened in order; index
  // 2 is therefore the hash filled with ones.
  ASSERT_EQ(Listing.Signatures.size(), 3u);
  EXPECT_EQ(std::memcmp(&Listing.Signatures[0].Type, &EFI_CERT_X509_GUID, 16), 0);
  EXPECT_EQ(std::memcmp(&Listing.Signatures[0].Owner, &OWNER, 16), 0);
  EXPECT_EQ(Listing.Signatures[0].Data, Keys.Kek.Der);
  EXPECT_EQ(Listing.Signatures[2].Data, std::vector<uint8_t>(32, 1));
  EXPECT_EQ(Listing.Unread, 3u);
  EXPECT_EQ(CertificateSubject(Listing.Signatures[0].Data), "CN=Test KEK");
  // A hash is no certificate, and asking for its subject gives an empty text instead of an
  // exception.
  EXPECT_EQ(CertificateSubject(Listing.Signatures[2].Data), "");

  // A walk that advanced by the size in this header would stay in place forever, so it must stop
  // and report the whole 28 bytes as unread.
  std::vector<uint8_t> Endless(28, 0);
  EXPECT_EQ(ReadSignatureLists(Endless).Unread, 28u) << "a list of size 0 ends the walk";
}

TEST(SecureBootState, TheStateReadsAsOneVariableALine) {
  const SecureBootKeys &Keys = SharedSecureBootKeys();
  SecureBootState State;
  State.SetupMode = 0;
  State.SecureBoot = 1;
  State.SecureBootEnable = 1;
  State.CustomMode = 0;
  State.VendorKeys = 1;
  // An entry holds the name, whether the variable is set, its described signatures and the count
  // of leftover bytes. KEK and dbx both lack signatures, but dbx is set and reads as "0
  // signatures", while KEK reads as "(not set)".
  State.Keys = {
      {"PK", true, {DescribeSignature(EFI_CERT_X509_GUID, Keys.Pk.Der)}, 0},
      {"KEK", false, {}, 0},
      {"db",
       true,
       {DescribeSignature(EFI_CERT_SHA256_GUID, std::vector<uint8_t>(32, 0xAB)),
        DescribeSignature(EFI_CERT_X509_GUID, {1, 2, 3}), DescribeSignature(OWNER, {1, 2})},
       5},
      {"dbx", true, {}, 0},
  };
  std::string Digest;
  // 32 bytes of 0xAB print as 64 hex digits, two for each byte.
  for (int Index = 0; Index < 32; Index++) {
    Digest += "ab";
  }
  EXPECT_EQ(FormatSecureBootState(State),
            "SetupMode         0 (user mode)\n"
            "SecureBoot        1 (on)\n"
            "SecureBootEnable  1 (enabled)\n"
            "CustomMode        0 (standard)\n"
            "VendorKeys        1 (unchanged)\n"
            "PK                1 signature\n"
            "  X.509 CN=Test PK\n"
            "KEK               (not set)\n"
            "db                3 signatures\n"
            "  SHA-256 " +
                Digest +
                "\n"
                "  X.509 (not a certificate)\n"
                "  type 0F2BBB7C-4BD1-4C31-9C5E-19D0B5E8D2A7, 2 bytes\n"
                "  (5 bytes that are no whole signature list)\n"
                "dbx               0 signatures\n");
}

// A read that failed is no absent variable: it shows its status.
TEST(SecureBootState, AReadThatFailedShowsItsStatusNotNotSet) {
  SecureBootState State;
  State.SecureBoot = 1;
  State.Keys = {{"PK", false, {}, 0}, {"KEK", false, {}, 0}};
  State.Failed = {{"SetupMode", EFI_VOLUME_CORRUPTED}, {"PK", EFI_DEVICE_ERROR}};
  EXPECT_EQ(FormatSecureBootState(State), "SetupMode         EFI_VOLUME_CORRUPTED\n"
                                          "SecureBoot        1 (on)\n"
                                          "SecureBootEnable  (not set)\n"
                                          "CustomMode        (not set)\n"
                                          "VendorKeys        (not set)\n"
                                          "PK                EFI_DEVICE_ERROR\n"
                                          "KEK               (not set)\n");
}

} // namespace
