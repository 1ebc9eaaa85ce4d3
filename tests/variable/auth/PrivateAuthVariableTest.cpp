// Private authenticated variables through SetVariable on the real core: the
// first signer recorded in certdb or certdbv, later writes held to it, the
// node gone with the variable, the database's limit, and the rules for the
// writes that are not signed.
#include <gtest/gtest.h>

#include "tests/support/FileBytes.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/variable/auth/CertDbBuilder.h"
#include "tests/variable/auth/SecureBootFixture.h"
#include "tests/variable/auth/SignatureListBuilder.h"

using namespace Ostrel;

namespace {

// The name has 8 characters, so it takes 16 bytes in a database node; the size sums below rely on
// this.
const VariableId PRIVATE = {u"Private1", PRIVATE_GUID};
// The size word counts itself, so a database without nodes holds the little-endian value 4.
const Bytes EMPTY_CERT_DB = {4, 0, 0, 0};

// The signer digest, worked out with the openssl command: SHA-256 over the
// commonName and the TBSCertificate (the certificate's first element, after
// its four header bytes).
Bytes SignerDigest(const std::string &CommonName, const Bytes &Certificate) {
  // Bytes 4 to 7 are the header of the inner element, with its length in 6 and 7, high byte first.
  // For 0x02 and 0x10 that is 528, plus 4 header bytes makes 532. This holds for DER lengths
  // written in two bytes.
  const size_t TbsLength = 4 + (size_t(Certificate[6]) << 8 | Certificate[7]);
  Bytes Input(CommonName.begin(), CommonName.end());
  Input.insert(Input.end(), Certificate.begin() + 4, Certificate.begin() + 4 + TbsLength);
  ScratchDirectory Directory("signer-digest");
  WriteFileBytes(Directory / "in", Input);
  // EXPECT and not ASSERT, because a fatal assertion can't return from a function that yields a
  // value.
  EXPECT_EQ(RunCommand("openssl dgst -sha256 -binary -out digest in", Directory.Path()).Exit, 0);
  return ReadFileBytes(Directory / "digest");
}

// Signs and writes private variables with rising stamps, and builds the node that the database
// should then hold. The tests compare the databases byte for byte with content made independently
// of the service.
class PrivateAuthVariableTest : public SecureBootTest {
protected:
  Bytes Signed(const VariableId &Variable, UINT32 Attributes, const Bytes &Payload,
               const SigningKey &Signer) {
    return SignedWrite(Variable.Name, Variable.Guid, Attributes, Time.Next(), Payload, Signer);
  }
  // An empty Payload without APPEND is a signed deletion. Attributes also decide the database:
  // with NV the signer goes to certdb, without it to certdbv.
  EFI_STATUS SignedSet(const VariableId &Variable, const Bytes &Payload, const SigningKey &Signer,
                       UINT32 Attributes = KEY_ATTRIBUTES) {
    return Write(Variable, Attributes, Signed(Variable, Attributes, Payload, Signer));
  }
  static Bytes Node(const VariableId &Variable, const Bytes &Record) {
    return CertDbNodeBytes({Variable.Name, Variable.Guid, Record});
  }
};

TEST_F(PrivateAuthVariableTest, TheFirstSignerIsRecordedAndHoldsEveryLaterWrite) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(SignedSet(PRIVATE, {1, 2, 3}, Keys().Private), EFI_SUCCESS);
  EXPECT_EQ(Read(PRIVATE).Data, (Bytes{1, 2, 3}));
  const Bytes Digest = SignerDigest("Private Signer", Keys().Private.Der);
  const Bytes Recorded = Node(PRIVATE, Digest);
  // 28 header bytes, 16 for the name and 32 for the digest make 76; with the size word the whole
  // database is 80 bytes.
  EXPECT_EQ(Recorded.size(), 28u + 2 * 8 + 32);
  EXPECT_EQ(Read(CERT_DB).Data, CertDbContent({{PRIVATE.Name, PRIVATE.Guid, Digest}}));
  EXPECT_EQ(Read(CERT_DB_VOLATILE).Data, EMPTY_CERT_DB);

  EXPECT_EQ(SignedSet(PRIVATE, {4}, Keys().PrivateTwin), EFI_SECURITY_VIOLATION)
      << "the same commonName on another certificate";
  EXPECT_EQ(SignedSet(PRIVATE, {4}, Keys().Unknown), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(SignedSet(PRIVATE, {5}, Keys().Private), EFI_SUCCESS);
  // An append is held to the recorded signer like a replacement, and adds its 6 after the 5.
  EXPECT_EQ(SignedSet(PRIVATE, {6}, Keys().Private, KEY_ATTRIBUTES | APPEND), EFI_SUCCESS);
  EXPECT_EQ(Read(PRIVATE).Data, (Bytes{5, 6}));

  // Deletion needs the recorded signer as well; otherwise another signer could remove the variable
  // and then claim its name.
  EXPECT_EQ(SignedSet(PRIVATE, {}, Keys().PrivateTwin), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(Exists(PRIVATE));
  EXPECT_EQ(SignedSet(PRIVATE, {}, Keys().Private), EFI_SUCCESS);
  EXPECT_FALSE(Exists(PRIVATE));
  // The node goes with the variable, leaving just the size word. A node left behind would hold the
  // name to the old signer.
  EXPECT_EQ(Read(CERT_DB).Data, EMPTY_CERT_DB);

  EXPECT_EQ(SignedSet(PRIVATE, {7}, Keys().PrivateTwin), EFI_SUCCESS)
      << "once deleted, the name is anyone's";
}

TEST_F(PrivateAuthVariableTest, AVolatileVariableIsRecordedInCertdbv) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(SignedSet(PRIVATE, {1}, Keys().Private, BS | RT | AT), EFI_SUCCESS);
  EXPECT_EQ(Read(CERT_DB_VOLATILE).Data,
            CertDbContent({{PRIVATE.Name, PRIVATE.Guid,
                            SignerDigest("Private Signer", Keys().Private.Der)}}));
  EXPECT_EQ(Read(CERT_DB).Data, EMPTY_CERT_DB);
  EXPECT_EQ(SignedSet(PRIVATE, {2}, Keys().PrivateTwin, BS | RT | AT), EFI_SECURITY_VIOLATION);
  // The volatile variable is gone after a restart, so its signer record must be gone too.
  ASSERT_EQ(Reboot(), EFI_SUCCESS);
  EXPECT_EQ(Read(CERT_DB_VOLATILE).Data, EMPTY_CERT_DB);
}

// A node other than a digest holds the whole signer buffer: the count byte,
// the length and the certificate.
TEST_F(PrivateAuthVariableTest, ANodeHoldingTheSignerBufferMatchesThatBufferExactly) {
  const Bytes &Der = Keys().Private.Der;
  // The count 1, then the certificate's length as four little-endian bytes. The upper two are
  // zero, which is right for a certificate shorter than 65536 bytes.
  Bytes Buffer = {1, uint8_t(Der.size()), uint8_t(Der.size() >> 8), 0, 0};
  Buffer.insert(Buffer.end(), Der.begin(), Der.end());
  // The builder takes the record's size from the shortened bytes, so the node remains well formed
  // and the refusal comes from the comparison.
  Bytes Cut = Buffer;
  Cut.pop_back();
  for (const auto &[Record, Expected] :
       {std::pair{Buffer, EFI_SUCCESS}, std::pair{Cut, EFI_SECURITY_VIOLATION}}) {
    // Both rounds start from a store prepared with the variable and its node, so the first round's
    // write can't influence the second.
    ASSERT_EQ(Boot({{.Name = PRIVATE.Name,
                     .Data = {1},
                     .Attributes = KEY_ATTRIBUTES,
                     .Guid = PRIVATE.Guid},
                    {.Name = u"certdb",
                     .Data = CertDbContent({{PRIVATE.Name, PRIVATE.Guid, Record}}),
                     .Attributes = KEY_ATTRIBUTES,
                     .Guid = CERT_DB_GUID}}),
              EFI_SUCCESS);
    EXPECT_EQ(SignedSet(PRIVATE, {2}, Keys().Private), Expected);
  }
}

// A node that would take the database one byte past its limit is refused,
// and nothing is written.
TEST_F(PrivateAuthVariableTest, AFullDatabaseRefusesANewVariable) {
  // 10240 - 60 - 16 = 10164 bytes. The new node needs 76, and the Big node 34 before its record.
  const size_t Limit = 0x2800 - 60 - 16;
  const size_t NewNode = 28 + 2 * 8 + 32;
  const size_t BigNode = 28 + 2 * 3;
  // The filler record is 10164 + 1 - 76 - 4 - 34 = 10051 bytes. The content is then 10089, and
  // adding 76 gives 10165, one past the limit.
  const Bytes Content =
      CertDbContent({{u"Big", PRIVATE_GUID, Bytes(Limit + 1 - NewNode - 4 - BigNode, 0x77)}});
  ASSERT_EQ(Content.size() + NewNode, Limit + 1);
  ASSERT_EQ(Boot({{.Name = u"Big", .Data = {1}, .Attributes = KEY_ATTRIBUTES, .Guid = PRIVATE_GUID},
                  {.Name = u"certdb",
                   .Data = Content,
                   .Attributes = KEY_ATTRIBUTES,
                   .Guid = CERT_DB_GUID}}),
            EFI_SUCCESS);
  const Bytes Data = Signed(PRIVATE, KEY_ATTRIBUTES, {1}, Keys().Private);
  // Forgets the writes made while starting, so that what is recorded from here on belongs to the
  // refused write.
  Fvb.Writes.clear();
  EXPECT_EQ(Write(PRIVATE, KEY_ATTRIBUTES, Data), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(Fvb.Writes.empty());
  EXPECT_FALSE(Exists(PRIVATE));
  EXPECT_EQ(Read(CERT_DB).Data, Content);
}

TEST_F(PrivateAuthVariableTest, ACreationThatFailsLeavesNoSignerBehind) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  // Takes up so much of the store that 9000 more bytes do not fit. The signed write below
  // therefore fails while storing, not at its signature.
  ASSERT_EQ(Write({u"Filler", TestVendorGuid}, NV | BS | RT, Bytes(7500, 0x46)), EFI_SUCCESS);
  const Bytes Large(9000, 0x4C);
  EXPECT_EQ(SignedSet(PRIVATE, Large, Keys().Private), EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(Exists(PRIVATE));
  EXPECT_EQ(Read(CERT_DB).Data, EMPTY_CERT_DB);

  ASSERT_EQ(Write({u"Filler", TestVendorGuid}, NV | BS | RT, {}), EFI_SUCCESS);
  // Another signer is used on purpose: a node left over from the failed creation would refuse it.
  EXPECT_EQ(SignedSet(PRIVATE, Bytes(100, 0x4C), Keys().PrivateTwin), EFI_SUCCESS)
      << "the next creation is not held to the first signer";
}

TEST_F(PrivateAuthVariableTest, AnEmptyFirstWriteCreatesNothingAndRecordsNoOne) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  // The signature is good, but there is nothing to delete. The signer must not be recorded for a
  // variable that does not come into being.
  EXPECT_EQ(SignedSet(PRIVATE, {}, Keys().Private), EFI_NOT_FOUND);
  EXPECT_EQ(Read(CERT_DB).Data, EMPTY_CERT_DB);
}

TEST_F(PrivateAuthVariableTest, AnAuthenticatedVariableIsNotOverwrittenWithoutAuthentication) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(SignedSet(PRIVATE, {1}, Keys().Private), EFI_SUCCESS);
  EXPECT_EQ(Write(PRIVATE, 0, {}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Write(CERT_DB, 0, {}), EFI_WRITE_PROTECTED);
  EXPECT_TRUE(Exists(PRIVATE));

  // Shares its vendor GUID with the signed variable, which shows that the protection belongs to
  // the variable and not to the GUID.
  const VariableId Plain = {u"Plain", PRIVATE_GUID};
  EXPECT_EQ(Write(Plain, NV | BS, {1}), EFI_SUCCESS);
  EXPECT_EQ(Write(Plain, NV | BS | APPEND, {2}), EFI_SUCCESS);
  EXPECT_EQ(Read(Plain).Data, (Bytes{1, 2}));
  EXPECT_EQ(Write(Plain, 0, {}), EFI_SUCCESS);
  EXPECT_FALSE(Exists(Plain));

  EXPECT_EQ(Write({u"Counted", PRIVATE_GUID}, NV | BS | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS,
                  Bytes(0x230, 0)),
            EFI_UNSUPPORTED);
  EXPECT_EQ(Conduit.CallCount(), 0u);
}

// A user who is present deletes a private variable with its bare descriptor,
// signed or not; anything more than the descriptor is verified as usual.
TEST_F(PrivateAuthVariableTest, APresentUserDeletesWithABareDescriptor) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(SignedSet(PRIVATE, {1}, Keys().Private), EFI_SUCCESS);
  // A zero stamp, a filler signature and no payload: accepted on the strength of the user's
  // presence, since none of it would pass verification.
  const Bytes Bare = AuthenticatedData({}, Bytes(64, 0xA5), {});
  EXPECT_EQ(Write(PRIVATE, KEY_ATTRIBUTES, Bare), EFI_SECURITY_VIOLATION) << "no user present";
  UserPresent = true;
  // A single payload byte makes this an ordinary write, which fails on its filler signature
  // although the user is present.
  EXPECT_EQ(Write(PRIVATE, KEY_ATTRIBUTES, AuthenticatedData({}, Bytes(64, 0xA5), {9})),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Write(PRIVATE, KEY_ATTRIBUTES | APPEND, Bare), EFI_SECURITY_VIOLATION)
      << "an append is not the variable's own attributes";
  EXPECT_TRUE(Exists(PRIVATE));
  EXPECT_EQ(Write(PRIVATE, KEY_ATTRIBUTES, Bare), EFI_SUCCESS);
  EXPECT_FALSE(Exists(PRIVATE));
  EXPECT_EQ(Read(CERT_DB).Data, EMPTY_CERT_DB);
}

// Before the end of DXE a present user may delete even the read-only
// time-based variables: with no node to drop (certdb itself, one never
// signed) the deletion is still reported as the success it is.
TEST_F(PrivateAuthVariableTest, APresentUsersDeletionWithNoNodeToDropSucceeds) {
  struct Case {
    const char *What;
    VariableId Variable;
    UINT32 Attributes;
  };
  // The attributes given must be the variable's own, or the write would not count as a present
  // user's deletion.
  const Case Cases[] = {{"certdb", CERT_DB, KEY_ATTRIBUTES},
                        {"a variable never signed", VENDOR_KEYS_NV, NV | BS | AT}};
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.What);
    // Starts afresh for both cases, so the second does not run on a core whose certdb the first
    // has deleted.
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    UserPresent = true;
    ASSERT_TRUE(Exists(Each.Variable));
    EXPECT_EQ(Write(Each.Variable, Each.Attributes, AuthenticatedData({}, Bytes(64, 0xA5), {})),
              EFI_SUCCESS);
    EXPECT_FALSE(Exists(Each.Variable));
    UserPresent = false;
  }
}

} // namespace
