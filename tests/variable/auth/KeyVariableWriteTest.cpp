// The key hierarchy through SetVariable on the real core: which writes of PK,
// KEK, db and dbx need which signature in setup mode, in user mode and in
// custom mode with a user present, the descriptor's rules, the platform mode
// that follows PK, and the vendor keys state.
#include <gtest/gtest.h>

#include "VariableAuthentication.h"
#include "tests/variable/auth/SecureBootFixture.h"
#include "tests/variable/auth/SignatureListBuilder.h"
#include "variable/auth/AuthLayer.h"
#include "variable/service/BootPhases.h"

using namespace Ostrel;

namespace {

// Drives the key variables through real writes: Signed and Unsigned build the descriptor, Enrol
// signs and writes in one step, and ExpectMode reads back the mode variables a PK change should
// have moved. Time hands out rising stamps, so a signed write made here is not refused merely for
// being older than the stored one.
class KeyVariableWriteTest : public SecureBootTest {
protected:
  // A write signed by Signer over what the service rebuilds, a second after the last.
  Bytes Signed(const VariableId &Variable, UINT32 Attributes, const Bytes &Payload,
               const SigningKey &Signer) {
    return SignedWrite(Variable.Name, Variable.Guid, Attributes, Time.Next(), Payload, Signer);
  }
  // A descriptor whose signature is no signature at all.
  Bytes Unsigned(const Bytes &Payload, const EFI_TIME &Stamp = {}) {
    // The 64 filler bytes stand where the signature belongs. The default stamp is all zeros; tests
    // that expect a refusal in user mode can pass a fresh one, so that the stamp is not what
    // refuses the write.
    return AuthenticatedData(Stamp, Bytes(64, 0xA5), Payload);
  }
  // The same Attributes go into the signed bytes and into the call, because the signature covers
  // them and a difference would be refused. An empty Payload without APPEND asks for a signed
  // deletion.
  EFI_STATUS Enrol(const VariableId &Variable, const Bytes &Payload, const SigningKey &Signer,
                   UINT32 Attributes = KEY_ATTRIBUTES) {
    return Write(Variable, Attributes, Signed(Variable, Attributes, Payload, Signer));
  }
  // std::nullopt stands for a variable that has no value to read, which is how SecureBootEnable is
  // expected to look in setup mode.
  void ExpectMode(uint8_t SetupMode, std::optional<uint8_t> SecureBoot,
                  std::optional<uint8_t> Enable) {
    EXPECT_EQ(Byte(SETUP_MODE), SetupMode);
    EXPECT_EQ(Byte(SECURE_BOOT), SecureBoot);
    EXPECT_EQ(Byte(SECURE_BOOT_ENABLE), Enable);
  }
  // Builds one SHA-256 list, so Hashes(1, 3) holds the digests made from 1, 2 and 3 under one
  // owner. Equal arguments give equal bytes, which lets the tests compare stored data with a
  // second call.
  Bytes Hashes(uint8_t First, uint8_t Count = 1) {
    std::vector<Bytes> Signatures;
    for (uint8_t Index = 0; Index < Count; Index++) {
      Signatures.push_back(Signature(OWNER_ONE, Digest(static_cast<uint8_t>(First + Index))));
    }
    return SignatureList(EFI_CERT_SHA256_GUID, Signatures);
  }
};

TEST_F(KeyVariableWriteTest, SetupModeTakesKekAndDbWithoutASignatureButNotWithoutLists) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const Bytes Kek = CertificateList(Keys().Kek);
  // The zero stamp and filler signature pass here because no PK exists yet.
  EXPECT_EQ(Write(KEK_VARIABLE, KEY_ATTRIBUTES, Unsigned(Kek)), EFI_SUCCESS);
  EXPECT_EQ(Read(KEK_VARIABLE).Data, Kek);
  EXPECT_EQ(Write(DB_VARIABLE, KEY_ATTRIBUTES, Unsigned(Hashes(1, 3))), EFI_SUCCESS);
  EXPECT_EQ(Read(DB_VARIABLE).Data, Hashes(1, 3));

  // Losing its last byte leaves the final signature incomplete. The refusal shows that the
  // payload's format is checked even where no signature is required.
  Bytes Broken = Hashes(7);
  Broken.pop_back();
  EXPECT_EQ(Write(DBX_VARIABLE, KEY_ATTRIBUTES, Unsigned(Broken)), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(Exists(DBX_VARIABLE));
  ExpectMode(PLATFORM_MODE_SETUP, 0, std::nullopt);
  EXPECT_EQ(Byte(VENDOR_KEYS), VENDOR_KEYS_UNCHANGED)
      << "setup-mode changes are no vendor key change";
  EXPECT_EQ(Conduit.CallCount(), 0u) << "no custom mode, so nobody is asked";
}

TEST_F(KeyVariableWriteTest, APkSignedByItsOwnCertificateSwitchesToUserMode) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const Bytes Pk = CertificateList(Keys().Pk);
  // PK is the exception in setup mode: its write must be signed by the certificate it carries.
  // Here the payload carries Pk but OtherPk signs.
  EXPECT_EQ(Enrol(PK_VARIABLE, Pk, Keys().OtherPk), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Write(PK_VARIABLE, KEY_ATTRIBUTES, Unsigned(Pk)), EFI_SECURITY_VIOLATION);
  // The signer is the right one, so only the number of certificates can cause this refusal, and
  // the status differs from that of a bad signature.
  EXPECT_EQ(Enrol(PK_VARIABLE, CertificateList(Keys().Pk, Keys().Pk), Keys().Pk),
            EFI_INVALID_PARAMETER)
      << "PK holds one certificate";
  EXPECT_FALSE(Exists(PK_VARIABLE));
  ExpectMode(PLATFORM_MODE_SETUP, 0, std::nullopt);
  EXPECT_EQ(Enrol(PK_VARIABLE, Pk, Keys().Pk), EFI_SUCCESS);
  EXPECT_EQ(Read(PK_VARIABLE).Data, Pk);
  // Enrolling PK takes effect at once: SecureBoot goes to 1 and SecureBootEnable is created with
  // 1, without a restart.
  ExpectMode(PLATFORM_MODE_USER, 1, 1);
  EXPECT_EQ(gPlatformMode, PLATFORM_MODE_USER);
  EXPECT_EQ(Byte(VENDOR_KEYS), VENDOR_KEYS_UNCHANGED);
}

// Runs in setup mode, where KEK, db and dbx need no signature, so the refusals come from the
// attributes. For PK the status tells the same: an unsigned PK with proper attributes gets
// EFI_SECURITY_VIOLATION instead.
TEST_F(KeyVariableWriteTest, KeyVariablesAreWrittenOnlyNonVolatileAndTimeBased) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const Bytes Kek = CertificateList(Keys().Kek);
  for (const VariableId &Variable : {PK_VARIABLE, KEK_VARIABLE, DB_VARIABLE, DBX_VARIABLE}) {
    SCOPED_TRACE(std::string(Variable.Name.begin(), Variable.Name.end()));
    EXPECT_EQ(Write(Variable, BS | RT | AT, Unsigned(Kek)), EFI_INVALID_PARAMETER);
    // Without the time-based attribute the data carries no descriptor, so the bare list is passed.
    EXPECT_EQ(Write(Variable, NV | BS | RT, Kek), EFI_INVALID_PARAMETER);
    // Zero attributes with no data is the plain form of deletion, which these variables refuse as
    // well.
    EXPECT_EQ(Write(Variable, 0, {}), EFI_INVALID_PARAMETER);
    EXPECT_FALSE(Exists(Variable));
  }
}

TEST_F(KeyVariableWriteTest, InUserModePkGuardsKekAndPkOrKekGuardTheImageDatabases) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EnrolPk();
  // Two lists in one value: the first with one certificate, the second with two. The db write
  // signed by KekTwoB below depends on the search going on past the first list and past the first
  // entry of the second.
  const Bytes Kek = CertificateList(Keys().Kek) + CertificateList(Keys().KekTwoA, Keys().KekTwoB);
  EXPECT_EQ(Write(KEK_VARIABLE, KEY_ATTRIBUTES, Unsigned(Kek, Time.Next())),
            EFI_SECURITY_VIOLATION);
  // Unlike PK, a KEK that carries its own signer's certificate gains nothing by it; the signer
  // must be the enrolled PK.
  EXPECT_EQ(Enrol(KEK_VARIABLE, Kek, Keys().Kek), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Enrol(KEK_VARIABLE, Kek, Keys().PkChild), EFI_SECURITY_VIOLATION)
      << "a certificate that PK issued is not PK";
  EXPECT_FALSE(Exists(KEK_VARIABLE));
  EXPECT_EQ(Enrol(DB_VARIABLE, Hashes(1), Keys().Unknown), EFI_NOT_FOUND)
      << "without KEK the second attempt finds no key";
  EXPECT_EQ(Enrol(KEK_VARIABLE, Kek, Keys().Pk), EFI_SUCCESS);
  EXPECT_EQ(Read(KEK_VARIABLE).Data, Kek);

  // The last certificate of KEK's second list signs, after the others were tried.
  EXPECT_EQ(Enrol(DB_VARIABLE, Hashes(1), Keys().KekTwoB), EFI_SUCCESS);
  // The same signer got EFI_NOT_FOUND before KEK existed. Now there are keys to try and none fits,
  // so the status changes.
  EXPECT_EQ(Enrol(DB_VARIABLE, Hashes(2), Keys().Unknown), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Enrol(DB_VARIABLE, Hashes(3), Keys().PkChild), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Read(DB_VARIABLE).Data, Hashes(1));
  // APPEND is part of the signed attributes too. The new list is put after the stored one, not
  // merged into it, so the value becomes Hashes(1) + Hashes(4).
  EXPECT_EQ(Enrol(DB_VARIABLE, Hashes(4), Keys().Kek, KEY_ATTRIBUTES | APPEND), EFI_SUCCESS);
  EXPECT_EQ(Read(DB_VARIABLE).Data, Hashes(1) + Hashes(4));
  // PK may sign for db directly. Without APPEND the write replaces the value, so both earlier
  // lists are gone.
  EXPECT_EQ(Enrol(DB_VARIABLE, Hashes(5), Keys().Pk), EFI_SUCCESS);
  EXPECT_EQ(Read(DB_VARIABLE).Data, Hashes(5));
  // The signature is made over these same attributes and by a valid key, which leaves the missing
  // NV bit as the reason for the refusal.
  EXPECT_EQ(Enrol(DBX_VARIABLE, Hashes(6), Keys().Kek, BS | RT | AT), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Enrol(DBX_VARIABLE, Hashes(6), Keys().Kek), EFI_SUCCESS);
  ExpectMode(PLATFORM_MODE_USER, 1, 1);
}

TEST_F(KeyVariableWriteTest, AWriteMustBeLaterThanTheStoredOneUnlessItAppends) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EnrolPk();
  EnrolKek();
  // Fixed stamps replace Time here, because the test needs an equal, a slightly later and an older
  // one. The comparison is with the stamp stored for db itself.
  const EFI_TIME First = MakeTime(2030, 6, 1, 10, 0, 0);
  const Bytes Write1 = SignedWrite(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, KEY_ATTRIBUTES, First,
                                   Hashes(1), Keys().Kek);
  ASSERT_EQ(Write(DB_VARIABLE, KEY_ATTRIBUTES, Write1), EFI_SUCCESS);
  EXPECT_EQ(Write(DB_VARIABLE, KEY_ATTRIBUTES, Write1), EFI_SECURITY_VIOLATION) << "a replay";
  // The payload differs from the stored one, so it is the stamp that counts: an equal stamp is not
  // a later one.
  EXPECT_EQ(Write(DB_VARIABLE, KEY_ATTRIBUTES,
                  SignedWrite(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, KEY_ATTRIBUTES, First,
                              Hashes(2), Keys().Kek)),
            EFI_SECURITY_VIOLATION)
      << "the same time stamp";
  // One second more is enough to be later.
  const EFI_TIME Later = MakeTime(2030, 6, 1, 10, 0, 1);
  EXPECT_EQ(Write(DB_VARIABLE, KEY_ATTRIBUTES,
                  SignedWrite(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, KEY_ATTRIBUTES, Later,
                              Hashes(3), Keys().Kek)),
            EFI_SUCCESS);
  // More than a year before the stored stamp, yet accepted, because an append is exempt from the
  // order rule.
  const EFI_TIME Older = MakeTime(2029, 1, 1, 0, 0, 0);
  EXPECT_EQ(Write(DB_VARIABLE, KEY_ATTRIBUTES | APPEND,
                  SignedWrite(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, KEY_ATTRIBUTES | APPEND,
                              Older, Hashes(4), Keys().Kek)),
            EFI_SUCCESS);
  EXPECT_EQ(Read(DB_VARIABLE).Data, Hashes(3) + Hashes(4));
  std::optional<StoredRecord> Db;
  // The stamp is not part of what Read is used for here, so it is taken from the stored record.
  // The state check skips db records that a newer one has replaced.
  for (const StoredRecord &Record : LiveRecords()) {
    if (Record.Name == u"db" && Record.State == VAR_STATE_ADDED) {
      Db = Record;
    }
  }
  ASSERT_TRUE(Db);
  // The stored stamp must still be 10:00:01. Had the append put its 2029 stamp there, Write1 with
  // 10:00:00 would count as later and could be replayed.
  EXPECT_EQ(std::memcmp(&Db->TimeStamp, &Later, sizeof(Later)), 0)
      << "an older append keeps the later stamp";
}

// Each descriptor is signed over exactly the bytes the service would rebuild
// from it, so that only the rule in question can refuse it.
TEST_F(KeyVariableWriteTest, TheDescriptorsRulesRefuseBeforeAnythingIsWritten) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EnrolPk();
  const Bytes Kek = CertificateList(Keys().Kek);
  // A null function means no change. ChangeTime runs before signing, so the signature covers the
  // altered stamp; ChangeData runs on the finished descriptor. The last two members choose the
  // digest and the wrapping of the signature.
  struct Case {
    const char *Name;
    void (*ChangeTime)(EFI_TIME *);
    void (*ChangeData)(Bytes *);
    std::string Digest = "sha256";
    bool ContentInfo = false;
  };
  // The data offsets follow from the layout: EFI_TIME takes bytes 0 to 15, the certificate's
  // length and revision 16 to 21, its type 22 and 23, its GUID 24 to 39. Setting byte 22 to 0xF0
  // turns the little-endian type 0x0EF1 into 0x0EF0.
  const Case Cases[] = {
      {"Pad1 1", [](EFI_TIME *T) { T->Pad1 = 1; }, nullptr},
      {"Nanosecond 1", [](EFI_TIME *T) { T->Nanosecond = 1; }, nullptr},
      {"an unspecified time zone", [](EFI_TIME *T) { T->TimeZone = 0x07FF; }, nullptr},
      {"Daylight 1", [](EFI_TIME *T) { T->Daylight = 1; }, nullptr},
      {"Pad2 1", [](EFI_TIME *T) { T->Pad2 = 1; }, nullptr},
      {"another certificate type", nullptr, [](Bytes *D) { (*D)[22] = 0xF0; }},
      {"another certificate GUID", nullptr, [](Bytes *D) { (*D)[24] ^= 1; }},
      {"a SHA-1 SignedData", nullptr, nullptr, "sha1"},
      {"a SignedData in its ContentInfo", nullptr, nullptr, "sha256", true},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.Name);
    EFI_TIME Stamp = Time.Next();
    if (Each.ChangeTime != nullptr) {
      Each.ChangeTime(&Stamp);
    }
    Bytes Data = AuthenticatedData(
        Stamp,
        Pkcs7Sign(SignedBytes(u"KEK", EFI_GLOBAL_VARIABLE, KEY_ATTRIBUTES, Stamp, Kek), Keys().Pk,
                  Each.Digest, Each.ContentInfo),
        Kek);
    // The certificate type and GUID are not among the signed bytes, so changing them after signing
    // leaves the signature itself valid.
    if (Each.ChangeData != nullptr) {
      Each.ChangeData(&Data);
    }
    EXPECT_EQ(Write(KEK_VARIABLE, KEY_ATTRIBUTES, Data), EFI_SECURITY_VIOLATION);
    EXPECT_FALSE(Exists(KEK_VARIABLE));
  }
  // Same payload and signer with an unaltered descriptor: without this success, the refusals above
  // could have had a common cause unrelated to their rules.
  EXPECT_EQ(Enrol(KEK_VARIABLE, Kek, Keys().Pk), EFI_SUCCESS) << "and the sound one passes";
}

// Signatures over bytes other than the ones the service rebuilds.
TEST_F(KeyVariableWriteTest, TheSignatureCoversNameGuidAttributesTimeAndPayload) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EnrolPk();
  EnrolKek();
  const Bytes Payload = Hashes(9);
  // Holds what the signature is made over. The write itself goes to db with KEY_ATTRIBUTES |
  // APPEND, so each case differs from it in one field.
  struct Case {
    const char *Name;
    std::u16string SignedName;
    EFI_GUID SignedGuid;
    UINT32 SignedAttributes;
  };
  // The explicit length 3 keeps the terminator in the string; without it the constructor would
  // stop at the null and sign the correct name. The name then adds 6 bytes to the signed data
  // instead of 4.
  const Case Cases[] = {
      {"the name with its terminator", std::u16string(u"db\0", 3), EFI_IMAGE_SECURITY_DATABASE_GUID,
       KEY_ATTRIBUTES | APPEND},
      {"another GUID", u"db", EFI_GLOBAL_VARIABLE, KEY_ATTRIBUTES | APPEND},
      {"the attributes without the append bit", u"db", EFI_IMAGE_SECURITY_DATABASE_GUID,
       KEY_ATTRIBUTES},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.Name);
    const EFI_TIME Stamp = Time.Next();
    EXPECT_EQ(Write(DB_VARIABLE, KEY_ATTRIBUTES | APPEND,
                    AuthenticatedData(Stamp,
                                      Pkcs7Sign(SignedBytes(Each.SignedName, Each.SignedGuid,
                                                            Each.SignedAttributes, Stamp, Payload),
                                                Keys().Kek),
                                      Payload)),
              EFI_SECURITY_VIOLATION);
  }
  const EFI_TIME Stamp = Time.Next();
  Bytes Changed = SignedWrite(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, KEY_ATTRIBUTES, Stamp,
                              Payload, Keys().Kek);
  // The payload ends the data, so this flips one bit of the last hash. The list stays well formed
  // and only the signature can notice the change.
  Changed.back() ^= 1;
  EXPECT_EQ(Write(DB_VARIABLE, KEY_ATTRIBUTES, Changed), EFI_SECURITY_VIOLATION)
      << "a payload byte";
  EXPECT_FALSE(Exists(DB_VARIABLE));
}

TEST_F(KeyVariableWriteTest, DeletingPkWithItsOwnSignatureReturnsToSetupMode) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EnrolPk();
  const Bytes Pk = Read(PK_VARIABLE).Data;
  // An empty payload without APPEND means deletion. The fresh stamp leaves the missing signature
  // as the reason for the refusal.
  EXPECT_EQ(Write(PK_VARIABLE, KEY_ATTRIBUTES, Unsigned({}, Time.Next())), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Enrol(PK_VARIABLE, {}, Keys().OtherPk), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Write(PK_VARIABLE, 0, {}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Read(PK_VARIABLE).Data, Pk);
  ExpectMode(PLATFORM_MODE_USER, 1, 1);

  // With no certificate in the payload, the signer is checked against the stored PK, in contrast
  // to the first enrolment.
  EXPECT_EQ(Enrol(PK_VARIABLE, {}, Keys().Pk), EFI_SUCCESS);
  EXPECT_FALSE(Exists(PK_VARIABLE));
  ExpectMode(PLATFORM_MODE_SETUP, 0, std::nullopt);
  EXPECT_EQ(gPlatformMode, PLATFORM_MODE_SETUP);
  // The restart shows that setup mode is also what a fresh start arrives at without PK, and not
  // just a value left in memory.
  ASSERT_EQ(Reboot(), EFI_SUCCESS);
  ExpectMode(PLATFORM_MODE_SETUP, 0, std::nullopt);
}

TEST_F(KeyVariableWriteTest, AfterExitBootServicesOnlySetupModeFollowsPk) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ExitBootServices();
  EXPECT_EQ(Enrol(PK_VARIABLE, CertificateList(Keys().Pk), Keys().Pk), EFI_SUCCESS);
  // SetupMode moves to user mode, but SecureBoot stays 0 and SecureBootEnable is not created,
  // unlike the same enrolment before ExitBootServices.
  ExpectMode(PLATFORM_MODE_USER, 0, std::nullopt);
  EXPECT_EQ(Enrol(PK_VARIABLE, {}, Keys().Pk), EFI_SUCCESS);
  ExpectMode(PLATFORM_MODE_SETUP, 0, std::nullopt);
}

TEST_F(KeyVariableWriteTest, CustomModeWithAUserPresentTakesKeysUnsignedAndMarksTheVendorKeys) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EnrolPk();
  EXPECT_EQ(Write(CUSTOM_MODE, NV | BS, {CUSTOM_MODE_CUSTOM}), EFI_SECURITY_VIOLATION)
      << "no user present";
  UserPresent = true;
  ASSERT_EQ(Write(CUSTOM_MODE, NV | BS, {CUSTOM_MODE_CUSTOM}), EFI_SUCCESS);
  // Custom mode stays set while the user leaves, which separates the two conditions: both must
  // hold at the moment of the key write.
  UserPresent = false;
  const Bytes Kek = CertificateList(Keys().Kek);
  EXPECT_EQ(Write(KEK_VARIABLE, KEY_ATTRIBUTES, Unsigned(Kek)), EFI_SECURITY_VIOLATION)
      << "custom mode alone is not enough";
  EXPECT_EQ(Byte(VENDOR_KEYS), VENDOR_KEYS_UNCHANGED);

  UserPresent = true;
  EXPECT_EQ(Write(KEK_VARIABLE, KEY_ATTRIBUTES, Unsigned(Kek)), EFI_SUCCESS);
  EXPECT_EQ(Read(KEK_VARIABLE).Data, Kek);
  EXPECT_EQ(Byte(VENDOR_KEYS), VENDOR_KEYS_CHANGED);
  EXPECT_EQ(Byte(VENDOR_KEYS_NV), VENDOR_KEYS_CHANGED);
  EXPECT_EQ(Write(DB_VARIABLE, KEY_ATTRIBUTES, Unsigned(Hashes(1))), EFI_SUCCESS);
  // Counts stored records, superseded ones included: one from the first start and one from the KEK
  // write. The db write after it changes no state, so a third record would mean a needless write
  // to flash.
  size_t VendorKeyRecords = 0;
  for (const StoredRecord &Record : LiveRecords()) {
    VendorKeyRecords += Record.Name == u"VendorKeysNv";
  }
  EXPECT_EQ(VendorKeyRecords, 2u) << "the state is written once, when it changes";

  UserPresent = false;
  ASSERT_EQ(Reboot(), EFI_SUCCESS);
  // Custom mode does not outlive a restart, while the mark on the vendor keys does.
  EXPECT_EQ(Byte(CUSTOM_MODE), CUSTOM_MODE_STANDARD);
  EXPECT_EQ(Byte(VENDOR_KEYS), VENDOR_KEYS_CHANGED);
  EXPECT_EQ(Byte(VENDOR_KEYS_NV), VENDOR_KEYS_CHANGED);
  EXPECT_EQ(Write(DB_VARIABLE, KEY_ATTRIBUTES, Unsigned(Hashes(2))), EFI_SECURITY_VIOLATION);
}

// In custom mode a present user may also delete PK unsigned; an empty append
// leaves PK where it is and so the mode too.
TEST_F(KeyVariableWriteTest, CustomModeDeletesPkUnsignedButAnEmptyAppendIsNoDeletion) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EnrolPk();
  UserPresent = true;
  ASSERT_EQ(Write(CUSTOM_MODE, NV | BS, {CUSTOM_MODE_CUSTOM}), EFI_SUCCESS);
  // The append succeeds without touching the value, so the handling of a deleted PK must not be
  // triggered by an empty payload alone.
  EXPECT_EQ(Write(PK_VARIABLE, KEY_ATTRIBUTES | APPEND, Unsigned({})), EFI_SUCCESS);
  EXPECT_TRUE(Exists(PK_VARIABLE));
  ExpectMode(PLATFORM_MODE_USER, 1, 1);
  EXPECT_EQ(Write(PK_VARIABLE, KEY_ATTRIBUTES, Unsigned({})), EFI_SUCCESS);
  EXPECT_FALSE(Exists(PK_VARIABLE));
  ExpectMode(PLATFORM_MODE_SETUP, 0, std::nullopt);
  EXPECT_EQ(Byte(VENDOR_KEYS), VENDOR_KEYS_CHANGED);
  // The deletion has brought back setup mode, where PK would normally need its own signature;
  // custom mode with a user present waives that too.
  EXPECT_EQ(Write(PK_VARIABLE, KEY_ATTRIBUTES, Unsigned(CertificateList(Keys().OtherPk))),
            EFI_SUCCESS)
      << "and enrol one unsigned";
  ExpectMode(PLATFORM_MODE_USER, 1, 1);
}

TEST_F(KeyVariableWriteTest, SecureBootEnableZeroTurnsSecureBootOffAtTheNextStart) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EnrolPk();
  EXPECT_EQ(Write(SECURE_BOOT_ENABLE, NV | BS, {0}), EFI_SECURITY_VIOLATION);
  UserPresent = true;
  ASSERT_EQ(Write(SECURE_BOOT_ENABLE, NV | BS, {0}), EFI_SUCCESS);
  EXPECT_EQ(Byte(SECURE_BOOT), 1) << "SecureBoot changes only at a start";
  UserPresent = false;
  ASSERT_EQ(Reboot(), EFI_SUCCESS);
  // The platform stays in user mode because PK is still enrolled; SecureBoot is 0 only because
  // SecureBootEnable is.
  ExpectMode(PLATFORM_MODE_USER, 0, 0);
  UserPresent = true;
  ASSERT_EQ(Write(SECURE_BOOT_ENABLE, NV | BS, {1}), EFI_SUCCESS);
  ASSERT_EQ(Reboot(), EFI_SUCCESS);
  ExpectMode(PLATFORM_MODE_USER, 1, 1);
}

// SetupMode is read-only only from the end of DXE on: deleted before it, it
// is written anew when PK changes, and the mode follows PK all the same.
TEST_F(KeyVariableWriteTest, AModeVariableDeletedBeforeTheEndOfDxeIsWrittenAnewByPk) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(Write(SETUP_MODE, 0, {}), EFI_SUCCESS);
  ASSERT_FALSE(Exists(SETUP_MODE));
  EXPECT_EQ(Enrol(PK_VARIABLE, CertificateList(Keys().Pk), Keys().Pk), EFI_SUCCESS);
  EXPECT_TRUE(Exists(PK_VARIABLE));
  EXPECT_EQ(gPlatformMode, PLATFORM_MODE_USER);
  ExpectMode(PLATFORM_MODE_USER, 1, 1);
  // The deleted variable leaves no attributes to take over, so the new one must be given boot and
  // runtime access again, and stay volatile.
  EXPECT_EQ(Read(SETUP_MODE).Attributes, BS | RT);
  EXPECT_EQ(Write(KEK_VARIABLE, KEY_ATTRIBUTES, Unsigned(CertificateList(Keys().Kek))),
            EFI_SECURITY_VIOLATION)
      << "with a PK, KEK needs its signature";

  // The same again in the other direction, with the mode variable missing when PK is deleted.
  ASSERT_EQ(Write(SETUP_MODE, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(Enrol(PK_VARIABLE, {}, Keys().Pk), EFI_SUCCESS);
  EXPECT_EQ(gPlatformMode, PLATFORM_MODE_SETUP);
  ExpectMode(PLATFORM_MODE_SETUP, 0, std::nullopt);
}

TEST_F(KeyVariableWriteTest, AModeThatIsNeitherIsRefusedWhenSecureBootIsWorkedOut) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  // SetupMode is written before the value is judged, so the error does not undo it: 7 stays in
  // SetupMode while SecureBoot keeps its 0.
  EXPECT_EQ(SetPlatformMode(7), EFI_NOT_FOUND);
  EXPECT_EQ(Byte(SECURE_BOOT), 0);
  EXPECT_EQ(Byte(SETUP_MODE), 7);
}

} // namespace
