// Secure boot set up with what efitools writes (cert-to-efi-sig-list for the
// lists, sign-efi-sig-list for the signed writes) through SetVariable on the
// real core: the keys enrolled in order, the refusals on the way, a replay,
// PK deleted, and a private authenticated variable.
#include <gtest/gtest.h>

#include "tests/variable/auth/CertDbBuilder.h"
#include "tests/variable/auth/SecureBootFixture.h"
#include "tests/variable/auth/SignatureListBuilder.h"

using namespace Ostrel;

namespace {

// Builds signature lists and signed writes the way efitools does, passes them to SetVariable and
// checks the status, the stored data and the mode variables that follow. Enrolment has an order:
// PK signed by its own key, then KEK signed by PK, then db signed by KEK, since a missing step
// leaves the next one without its signer. Time.Next() gives successive writes later stamps, so a
// wrong signer is refused for its key and not for an old stamp. The last test compares such a
// write with one of the project's own signing.
constexpr UINT32 APPEND_ATTRIBUTES = KEY_ATTRIBUTES | APPEND;

class EfitoolsSecureBootTest : public SecureBootTest {
protected:
  // What sign-efi-sig-list writes for Variable, a second after the last write.
  Bytes Efitools(const std::string &Variable, const Bytes &Payload, const SigningKey &Signer,
                 bool Append = false, const std::optional<std::string> &Guid = std::nullopt) {
    // A refused write uses up a stamp too, which is harmless: a stamp must be later than the
    // stored one, not adjacent to it.
    return EfitoolsSignedWrite(Variable, Payload, Signer, Time.Next(), Append, Guid);
  }
};

TEST_F(EfitoolsSecureBootTest, KeysEnrolInOrderAndTheHierarchyHolds) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const Bytes Pk = EfitoolsSignatureList(Keys().Pk);
  // Setup mode does not excuse PK from a signature: the signer must be the certificate in the
  // payload, so OtherPk fails and the mode stays as it was.
  EXPECT_EQ(Write(PK_VARIABLE, KEY_ATTRIBUTES, Efitools("PK", Pk, Keys().OtherPk)),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Byte(SETUP_MODE), PLATFORM_MODE_SETUP);
  ASSERT_EQ(Write(PK_VARIABLE, KEY_ATTRIBUTES, Efitools("PK", Pk, Keys().Pk)), EFI_SUCCESS);
  EXPECT_EQ(Read(PK_VARIABLE).Data, Pk);
  EXPECT_EQ(Byte(SETUP_MODE), PLATFORM_MODE_USER);
  EXPECT_EQ(Byte(SECURE_BOOT), 1);
  EXPECT_EQ(Byte(SECURE_BOOT_ENABLE), 1);

  const Bytes Kek = EfitoolsSignatureList(Keys().Kek);
  // Signing for itself works for PK but not for KEK, which needs PK's signature once user mode is
  // on.
  EXPECT_EQ(Write(KEK_VARIABLE, KEY_ATTRIBUTES, Efitools("KEK", Kek, Keys().Kek)),
            EFI_SECURITY_VIOLATION);
  ASSERT_EQ(Write(KEK_VARIABLE, KEY_ATTRIBUTES, Efitools("KEK", Kek, Keys().Pk)), EFI_SUCCESS);

  const Bytes Db = EfitoolsSignatureList(Keys().Private);
  const Bytes More = EfitoolsSignatureList(Keys().Unknown);
  EXPECT_EQ(Write(DB_VARIABLE, KEY_ATTRIBUTES, Efitools("db", Db, Keys().Unknown)),
            EFI_SECURITY_VIOLATION);
  ASSERT_EQ(Write(DB_VARIABLE, KEY_ATTRIBUTES, Efitools("db", Db, Keys().Kek)), EFI_SUCCESS);
  // The append bit is among the signed bytes, so the tool's Append flag and the attributes of the
  // write must agree.
  ASSERT_EQ(Write(DB_VARIABLE, APPEND_ATTRIBUTES, Efitools("db", More, Keys().Kek, true)),
            EFI_SUCCESS);
  EXPECT_EQ(Read(DB_VARIABLE).Data, Db + More);
  EXPECT_EQ(Write(DB_VARIABLE, APPEND_ATTRIBUTES, Efitools("db", More, Keys().Kek, true)),
            EFI_SUCCESS)
      << "what db holds already is not added again";
  EXPECT_EQ(Read(DB_VARIABLE).Data, Db + More);
}

TEST_F(EfitoolsSecureBootTest, AReplayIsRefusedAndALaterWritePasses) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EnrolPk();
  const Bytes First = Efitools("KEK", EfitoolsSignatureList(Keys().Kek), Keys().Pk);
  ASSERT_EQ(Write(KEK_VARIABLE, KEY_ATTRIBUTES, First), EFI_SUCCESS);
  // The same bytes carry the same stamp, which is no longer later than the stored one, although
  // the signature itself still verifies.
  EXPECT_EQ(Write(KEK_VARIABLE, KEY_ATTRIBUTES, First), EFI_SECURITY_VIOLATION);
  const Bytes Second = EfitoolsSignatureList(Keys().KekTwoA);
  // Without the append bit the payload replaces KEK, so the first certificate is gone afterwards.
  ASSERT_EQ(Write(KEK_VARIABLE, KEY_ATTRIBUTES, Efitools("KEK", Second, Keys().Pk)), EFI_SUCCESS);
  EXPECT_EQ(Read(KEK_VARIABLE).Data, Second);
}

TEST_F(EfitoolsSecureBootTest, DeletingPkNeedsPksSignatureAndEndsUserMode) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EnrolPk();
  const Bytes Pk = Read(PK_VARIABLE).Data;
  // An empty payload asks for deletion, and that needs the signature of the PK being deleted.
  EXPECT_EQ(Write(PK_VARIABLE, KEY_ATTRIBUTES, Efitools("PK", {}, Keys().OtherPk)),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Write(PK_VARIABLE, KEY_ATTRIBUTES, AuthenticatedData(Time.Next(), Bytes(64, 1), {})),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Read(PK_VARIABLE).Data, Pk);
  EXPECT_EQ(Byte(SETUP_MODE), PLATFORM_MODE_USER);
  EXPECT_EQ(Byte(SECURE_BOOT_ENABLE), 1);

  ASSERT_EQ(Write(PK_VARIABLE, KEY_ATTRIBUTES, Efitools("PK", {}, Keys().Pk)), EFI_SUCCESS);
  EXPECT_FALSE(Exists(PK_VARIABLE));
  EXPECT_EQ(Byte(SETUP_MODE), PLATFORM_MODE_SETUP);
  EXPECT_EQ(Byte(SECURE_BOOT), 0);
  // Leaving user mode deletes SecureBootEnable, whereas SecureBoot stays and drops to 0.
  EXPECT_FALSE(Exists(SECURE_BOOT_ENABLE));
}

TEST_F(EfitoolsSecureBootTest, APrivateVariableKeepsToItsFirstSigner) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const VariableId Private = {u"Private1", PRIVATE_GUID};
  const std::string Guid = GuidText(PRIVATE_GUID);
  ASSERT_EQ(
      Write(Private, KEY_ATTRIBUTES, Efitools("Private1", {1, 2, 3}, Keys().Private, false, Guid)),
      EFI_SUCCESS);
  const Bytes CertDb = Read(CERT_DB).Data;
  // 80 bytes: the 4-byte total, a 28-byte node header, the 8 characters of Private1 as 16 bytes,
  // and a 32-byte SHA-256 digest.
  ASSERT_EQ(CertDb.size(), 4u + 28 + 16 + 32);
  // The comparison stops after 48 bytes, before the digest, but it takes in the sizes, so the
  // expected node must claim a record of the same length.
  const Bytes Node = CertDbContent({{Private.Name, PRIVATE_GUID}});
  EXPECT_EQ(Bytes(CertDb.begin(), CertDb.begin() + 4 + 28 + 16),
            Bytes(Node.begin(), Node.begin() + 4 + 28 + 16))
      << "one node of the variable, its digest after it";

  EXPECT_EQ(
      Write(Private, KEY_ATTRIBUTES, Efitools("Private1", {4}, Keys().PrivateTwin, false, Guid)),
      EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Read(Private).Data, (Bytes{1, 2, 3}));
  // The first signer's empty write removes the variable and its node together, leaving an empty
  // database.
  ASSERT_EQ(Write(Private, KEY_ATTRIBUTES, Efitools("Private1", {}, Keys().Private, false, Guid)),
            EFI_SUCCESS);
  EXPECT_FALSE(Exists(Private));
  EXPECT_EQ(Read(CERT_DB).Data, CertDbContent({}));
}

// The writes efitools makes and the ones of this project's own signing are
// the same bytes but for the signature: each verifies where the other does.
TEST_F(EfitoolsSecureBootTest, EfitoolsSignsTheBytesTheServiceRebuilds) {
  const Bytes Payload = EfitoolsSignatureList(Keys().Kek);
  // A fixed stamp goes into both writes, as two calls of Time.Next() would make the first 16 bytes
  // differ.
  const EFI_TIME Stamp = MakeTime(2031, 12, 24, 18, 30, 5);
  const Bytes Tool = EfitoolsSignedWrite("KEK", Payload, Keys().Pk, Stamp);
  const Bytes Own =
      SignedWrite(u"KEK", EFI_GLOBAL_VARIABLE, KEY_ATTRIBUTES, Stamp, Payload, Keys().Pk);
  ASSERT_GE(Tool.size(), 40u);
  EXPECT_EQ(Bytes(Tool.begin(), Tool.begin() + 16), Bytes(Own.begin(), Own.begin() + 16))
      << "the time stamp";
  // Bytes 16 to 19 are skipped: they hold the certificate's length, which varies with the size of
  // the signature.
  EXPECT_EQ(Bytes(Tool.begin() + 20, Tool.begin() + 40), Bytes(Own.begin() + 20, Own.begin() + 40))
      << "revision, type and certificate GUID";
  EXPECT_EQ(Bytes(Tool.end() - static_cast<ptrdiff_t>(Payload.size()), Tool.end()), Payload);
  for (const Bytes *Data : {&Tool, &Own}) {
    // Each pass needs a start without KEK: both writes carry the same stamp, so the second would
    // be refused as a replay if the first were still stored.
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    EnrolPk();
    EXPECT_EQ(Write(KEK_VARIABLE, KEY_ATTRIBUTES, *Data), EFI_SUCCESS);
  }
}

} // namespace
