// The layer's start-up on the real core: the variables a first start writes,
// the platform mode and SecureBoot derived from what the store holds, custom
// mode and certdbv starting afresh, the vendor keys state kept, certdb's
// orphan nodes dropped, and the failures that leave the layer off.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/ProcessMmCore.h"
#include "tests/variable/auth/CertDbBuilder.h"
#include "tests/variable/auth/SecureBootFixture.h"
#include "tests/variable/auth/SignatureListBuilder.h"
#include "variable/OstrelImage.h"
#include "variable/auth/AuthLayer.h"

using namespace Ostrel;

namespace {

struct Expected {
  VariableId Variable;
  UINT32 Attributes;
  Bytes Data;
};

// Joins the GUIDs in the given order with no header or count, 16 bytes each.
Bytes Guids(std::initializer_list<EFI_GUID> List) {
  Bytes Result;
  for (const EFI_GUID &Guid : List) {
    Result = Result + GuidBytes(Guid);
  }
  return Result;
}

// A database without nodes is its little-endian size word alone, and that word counts itself.
const Bytes EMPTY_CERT_DB = {4, 0, 0, 0};

class AuthVariableInitializeTest : public SecureBootTest {
protected:
  // A failed ASSERT leaves only this helper, at the first variable that cannot be read; the
  // calling test goes on with its next line.
  void ExpectVariables(const std::vector<Expected> &Variables) {
    for (const Expected &Each : Variables) {
      const ReadBack Value = Read(Each.Variable);
      const std::string Name(Each.Variable.Name.begin(), Each.Variable.Name.end());
      ASSERT_EQ(Value.Status, EFI_SUCCESS) << Name;
      EXPECT_EQ(Value.Attributes, Each.Attributes) << Name;
      EXPECT_EQ(Value.Data, Each.Data) << Name;
    }
  }

  // A PK record as an enrolment leaves it.
  TestRecord PkRecord() const {
    return {.Name = u"PK",
            .Data = CertificateList(Keys().Pk),
            .Attributes = KEY_ATTRIBUTES,
            .Guid = EFI_GLOBAL_VARIABLE,
            .TimeStamp = MakeTime(2024, 1, 1, 0, 0, 0)};
  }
  static TestRecord ByteRecord(const VariableId &Variable, UINT32 Attributes, uint8_t Value) {
    return {
        .Name = Variable.Name, .Data = {Value}, .Attributes = Attributes, .Guid = Variable.Guid};
  }
  // Takes the content as it is, well formed or not, so that a test can seed a damaged database.
  static TestRecord CertDbRecord(const Bytes &Content) {
    return {
        .Name = u"certdb", .Data = Content, .Attributes = NV | BS | RT | AT, .Guid = CERT_DB_GUID};
  }
};

TEST_F(AuthVariableInitializeTest, AFirstStartLeavesSetupModeAndTheInformationVariables) {
  // No record is seeded, so every value checked below comes from the start-up itself.
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_TRUE(State.AuthSupport);
  ExpectVariables({
      {SETUP_MODE, BS | RT, {PLATFORM_MODE_SETUP}},
      {SECURE_BOOT, BS | RT, {0}},
      {CUSTOM_MODE, NV | BS, {CUSTOM_MODE_STANDARD}},
      {VENDOR_KEYS, BS | RT, {VENDOR_KEYS_UNCHANGED}},
      {VENDOR_KEYS_NV, NV | BS | AT, {VENDOR_KEYS_UNCHANGED}},
      {SIGNATURE_SUPPORT, BS | RT,
       Guids(
           {EFI_CERT_SHA1_GUID, EFI_CERT_SHA256_GUID, EFI_CERT_RSA2048_GUID, EFI_CERT_X509_GUID})},
      {CERT_DB, NV | BS | RT | AT, EMPTY_CERT_DB},
      {CERT_DB_VOLATILE, BS | RT | AT, EMPTY_CERT_DB},
  });
  EXPECT_EQ(Read(SIGNATURE_SUPPORT).Data.size(), 64u);
  // Setup mode does not create SecureBootEnable; it appears by itself only once a PK is there.
  EXPECT_FALSE(Exists(SECURE_BOOT_ENABLE));
  EXPECT_EQ(gPlatformMode, PLATFORM_MODE_SETUP);
  EXPECT_EQ(Conduit.CallCount(), 0u) << "start-up asks nobody whether a user is present";
}

TEST_F(AuthVariableInitializeTest, TheLayerHandsBackThePropertiesOfItsVariables) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  struct Row {
    VariableId Variable;
    UINT8 Property;
    UINT32 Attributes;
    UINT32 MinSize;
    UINT32 MaxSize;
  };
  // The order of the rows counts, as the records are compared by index. In the attributes NV is
  // 0x01, BS 0x02, RT 0x04 and AT 0x20, so 0x23 is NV | BS | AT and 0x26 is BS | RT | AT. The
  // databases need at least 4 bytes because their size word is there even when they hold no node.
  const Row Rows[] = {
      {SECURE_BOOT_ENABLE, 0, 0x03, 1, 1},
      {CUSTOM_MODE, 0, 0x03, 1, 1},
      {VENDOR_KEYS_NV, VARIABLE_PROPERTY_READ_ONLY, 0x23, 1, 1},
      {CERT_DB, VARIABLE_PROPERTY_READ_ONLY, 0x27, 4, 0xFFFFFFFF},
      {CERT_DB_VOLATILE, VARIABLE_PROPERTY_READ_ONLY, 0x26, 4, 0xFFFFFFFF},
  };
  // This has to stop the test on a mismatch, since the loop indexes Output.Properties by the
  // number of rows.
  ASSERT_EQ(Output.PropertyCount, std::size(Rows));
  for (size_t Index = 0; Index < std::size(Rows); Index++) {
    const AUTH_VARIABLE_PROPERTY &Record = Output.Properties[Index];
    EXPECT_EQ(std::u16string(Record.VariableName), Rows[Index].Variable.Name);
    EXPECT_EQ(std::memcmp(Record.VendorGuid, &Rows[Index].Variable.Guid, sizeof(EFI_GUID)), 0);
    EXPECT_EQ(Record.Property.Revision, VARIABLE_PROPERTY_REVISION);
    EXPECT_EQ(Record.Property.Property, Rows[Index].Property);
    EXPECT_EQ(Record.Property.Attributes, Rows[Index].Attributes);
    EXPECT_EQ(Record.Property.MinSize, Rows[Index].MinSize);
    EXPECT_EQ(Record.Property.MaxSize, Rows[Index].MaxSize);
  }
}

// The mode follows PK; SecureBoot follows SecureBootEnable in user mode only.
TEST_F(AuthVariableInitializeTest, TheModeAndSecureBootComeFromWhatTheStoreHolds) {
  // StoredEnable is what the store holds before the start and Enable what it holds afterwards; an
  // empty value means that the variable does not exist.
  struct Case {
    bool Pk;
    std::optional<uint8_t> StoredEnable;
    uint8_t SetupMode;
    uint8_t SecureBoot;
    std::optional<uint8_t> Enable;
  };
  // With a PK and no stored SecureBootEnable the start creates it as 1, and SecureBoot becomes 1.
  // A stored 0 is respected: it stays 0 and keeps SecureBoot at 0 although the mode is user mode.
  const Case Cases[] = {
      {false, std::nullopt, PLATFORM_MODE_SETUP, 0, std::nullopt},
      {false, 1, PLATFORM_MODE_SETUP, 0, 1}, // kept, only not in force
      {true, std::nullopt, PLATFORM_MODE_USER, 1, 1},
      {true, 1, PLATFORM_MODE_USER, 1, 1},
      {true, 0, PLATFORM_MODE_USER, 0, 0},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(testing::Message() << "PK " << Each.Pk << ", SecureBootEnable "
                                    << (Each.StoredEnable ? int(*Each.StoredEnable) : -1));
    std::vector<TestRecord> Nv;
    if (Each.Pk) {
      Nv.push_back(PkRecord());
    }
    if (Each.StoredEnable) {
      Nv.push_back(ByteRecord(SECURE_BOOT_ENABLE, NV | BS, *Each.StoredEnable));
    }
    ASSERT_EQ(Boot(Nv), EFI_SUCCESS);
    EXPECT_EQ(Byte(SETUP_MODE), Each.SetupMode);
    EXPECT_EQ(Byte(SECURE_BOOT), Each.SecureBoot);
    // An absent variable has to compare equal to an empty Enable, which is how the first row shows
    // that nothing was created.
    EXPECT_EQ(Byte(SECURE_BOOT_ENABLE), Each.Enable);
    EXPECT_EQ(gPlatformMode, Each.SetupMode);
  }
}

TEST_F(AuthVariableInitializeTest, CustomModeEndsAtARestartAndTheVendorKeysStateStays) {
  // Both variables are seeded with the value a first start would not give them, so a reset and a
  // kept value can be told apart.
  ASSERT_EQ(Boot({ByteRecord(CUSTOM_MODE, NV | BS, CUSTOM_MODE_CUSTOM),
                  ByteRecord(VENDOR_KEYS_NV, NV | BS | AT, VENDOR_KEYS_CHANGED)}),
            EFI_SUCCESS);
  EXPECT_EQ(Byte(CUSTOM_MODE), CUSTOM_MODE_STANDARD);
  EXPECT_EQ(Byte(VENDOR_KEYS_NV), VENDOR_KEYS_CHANGED);
  // The volatile VendorKeys and the global are not stored across a restart; both have to be taken
  // from VendorKeysNv.
  EXPECT_EQ(Byte(VENDOR_KEYS), VENDOR_KEYS_CHANGED);
  EXPECT_EQ(gVendorKeysState, VENDOR_KEYS_CHANGED);
}

TEST_F(AuthVariableInitializeTest, ARestartWithNothingChangedWritesNothingToTheDevice) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  std::vector<std::u16string> Written;
  for (const StoredRecord &Record : LiveRecords()) {
    Written.push_back(Record.Name);
  }
  // The comparison covers the order as well as the names. The volatile variables, such as
  // SetupMode and SecureBoot, must not show up among the records on the device.
  EXPECT_EQ(Written, (std::vector<std::u16string>{u"CustomMode", u"certdb", u"VendorKeysNv"}));

  // Forgets the writes of the first start, so that only the second is counted. It finds custom
  // mode at standard already and no orphan in certdb, and so has no reason to touch the device.
  Fvb.Writes.clear();
  ASSERT_EQ(Reboot(), EFI_SUCCESS);
  EXPECT_TRUE(Fvb.Writes.empty()) << Fvb.Writes.size() << " writes";
  // certdbv does not survive the restart and is made anew, which costs no device write.
  EXPECT_EQ(Read(CERT_DB_VOLATILE).Data, EMPTY_CERT_DB);
}

// A node whose variable is gone, or is no longer time-based authenticated,
// goes at the next start; the others stay in their order.
TEST_F(AuthVariableInitializeTest, CertDbLosesTheNodesOfVariablesThatAreGone) {
  // Each record has its own fill byte and so shows which node survived. Gone has no variable at
  // all, and Plain has one without the AT attribute.
  const CertDbEntry Kept = {u"Kept", PRIVATE_GUID, Bytes(32, 0x11)};
  const CertDbEntry Gone = {u"Gone", PRIVATE_GUID, Bytes(32, 0x22)};
  const CertDbEntry Plain = {u"Plain", PRIVATE_GUID, Bytes(32, 0x33)};
  // Shares its name with a live variable but not the GUID, so it is an orphan too: a node belongs
  // to the pair of name and GUID.
  const CertDbEntry OtherGuid = {u"Kept", TestVendorGuid, Bytes(32, 0x44)};
  // A record that is not 32 bytes long shows that a node is carried over by its own size, here 28
  // + 10 + 77 = 115 bytes.
  const CertDbEntry WholeBuffer = {u"Whole", PRIVATE_GUID, Bytes(77, 0x55)};
  ASSERT_EQ(Boot({
                {.Name = u"Kept", .Data = {1}, .Attributes = NV | BS | AT, .Guid = PRIVATE_GUID},
                {.Name = u"Whole", .Data = {1}, .Attributes = NV | BS | AT, .Guid = PRIVATE_GUID},
                {.Name = u"Plain", .Data = {1}, .Attributes = NV | BS, .Guid = PRIVATE_GUID},
                CertDbRecord(CertDbContent({Gone, Kept, Plain, OtherGuid, WholeBuffer})),
            }),
            EFI_SUCCESS);
  // The size word has to shrink with the content: 4 + (28 + 8 + 32) + 115 = 187.
  EXPECT_EQ(Read(CERT_DB).Data, CertDbContent({Kept, WholeBuffer}));
}

// The walk ends at the first node it cannot read; what comes before is still
// looked at, what comes after is left.
TEST_F(AuthVariableInitializeTest, CertDbIsWalkedOnlyAsFarAsItIsWellFormed) {
  // Neither name has a variable, so each of these nodes would be dropped if the walk reached it.
  const CertDbEntry Gone = {u"Gone", PRIVATE_GUID};
  const CertDbEntry Gone2 = {u"Gone2", PRIVATE_GUID};
  struct Case {
    const char *Name;
    Bytes Content;
    Bytes After;
  };
  CertDbEntry Inconsistent = {u"Bad", PRIVATE_GUID};
  // Header, name and record add up to 66 bytes, and the node claims 68.
  Inconsistent.NodeSize = 28 + 6 + 32 + 2;
  CertDbEntry Empty = {u"", PRIVATE_GUID};
  // The explicit length keeps the NUL and the B behind it; built from the literal alone the name
  // would end after A.
  CertDbEntry Nul = {std::u16string(u"A\0B", 3), PRIVATE_GUID};
  // The single node takes 28 + 10 + 32 = 70 bytes, which makes 74 with the size word, but the word
  // says 75.
  const Bytes Cut = CertDbContent({Gone2}, 4 + 28 + 10 + 32 + 1);
  // In the first row Gone is dropped before the walk stops at the bad node, and Gone2 stays behind
  // it although it is an orphan as well. In the others the walk stops before it finds an orphan,
  // so the content comes back unchanged.
  const Case Cases[] = {
      {"an inconsistent node after an orphan", CertDbContent({Gone, Inconsistent, Gone2}),
       CertDbContent({Inconsistent, Gone2})},
      {"an inconsistent node first", CertDbContent({Inconsistent, Gone}),
       CertDbContent({Inconsistent, Gone})},
      {"an empty name", CertDbContent({Empty, Gone}), CertDbContent({Empty, Gone})},
      {"a name with a NUL inside", CertDbContent({Nul, Gone}), CertDbContent({Nul, Gone})},
      {"a size word past the content", Cut, Cut},
      {"nothing but the size word", EMPTY_CERT_DB, EMPTY_CERT_DB},
  };
  for (const Case &Each : Cases) {
    SCOPED_TRACE(Each.Name);
    // A damaged database does not fail the start; it only limits what is cleaned up.
    ASSERT_EQ(Boot({CertDbRecord(Each.Content)}), EFI_SUCCESS);
    EXPECT_EQ(Read(CERT_DB).Data, Each.After);
  }
}

TEST_F(AuthVariableInitializeTest, AFailedStartLeavesTheLayerOffAndHoldingNothing) {
  Fvb.FailWrite = 0; // the first device write: CustomMode
  EXPECT_EQ(Boot(), EFI_DEVICE_ERROR);
  EXPECT_FALSE(State.AuthSupport);
  // The service pointer, the hash context and the work buffer must all be null again, whichever of
  // them had been set before the write failed.
  EXPECT_EQ(gAuthServices, nullptr);
  EXPECT_EQ(gSha256Context, nullptr);
  EXPECT_EQ(gCertDbWork, nullptr);
  EXPECT_EQ(Write(KEK_VARIABLE, KEY_ATTRIBUTES, AuthenticatedData(Time.Next(), Bytes(64, 1), {})),
            EFI_INVALID_PARAMETER)
      << "authenticated writes are refused while the layer is off";
}

// The pool refuses the Nth allocation of the start-up: the SHA-256 context,
// the certificate database buffer, the name of an orphan node.
TEST_F(AuthVariableInitializeTest, NoPoolForTheLayersMemoryEndsTheStart) {
  // These are static because the replacement below becomes a plain function pointer, so its lambda
  // cannot capture anything.
  static EFI_MM_SYSTEM_TABLE Refusing;
  static int AllocationsLeft;
  // A copy of the real table in which only the pool allocation is replaced; every other service
  // still works.
  Refusing = *Core.Mmst();
  Refusing.MmAllocatePool = [](EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) -> EFI_STATUS {
    // With 0 the first call is refused, with 2 the third. The counter then goes below zero, so
    // exactly one allocation fails and later ones pass.
    if (AllocationsLeft-- == 0) {
      return EFI_OUT_OF_RESOURCES;
    }
    return ProcessMmCore()->MmAllocatePool(Type, Size, Buffer);
  };
  for (int Refused : {0, 1, 2}) {
    SCOPED_TRACE(Refused);
    // The orphan is needed for the third round, where the allocation to refuse is the one for its
    // name.
    Start({.Nv = {CertDbRecord(CertDbContent({{u"Gone", PRIVATE_GUID}}))}});
    FillAuthServices(&Services);
    // The start-up is called directly, not through Boot, so that the refusing table is in force
    // for this one call and the real one is back right after it.
    gMmst = &Refusing;
    AllocationsLeft = Refused;
    EXPECT_EQ(AuthVariableInitialize(&Services, &Output), EFI_OUT_OF_RESOURCES);
    gMmst = Core.Mmst();
    EXPECT_EQ(gSha256Context, nullptr);
    EXPECT_EQ(gCertDbWork, nullptr);
    EXPECT_EQ(gAuthServices, nullptr);
  }
}

TEST_F(AuthVariableInitializeTest, NullArgumentsAreRefused) {
  Start({});
  FillAuthServices(&Services);
  EXPECT_EQ(AuthVariableInitialize(nullptr, &Output), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AuthVariableInitialize(&Services, nullptr), EFI_INVALID_PARAMETER);
  // A refused call must not leave the layer half on, with its service pointer already set.
  EXPECT_EQ(gAuthServices, nullptr);
}

} // namespace
