// Secure boot set up as a person sets it up, through varctl and the real
// partition: keys made by the openssl command, signature lists by
// cert-to-efi-sig-list, and the signed writes made once by sign-efi-sig-list
// and once by `varctl sign`, written with `varctl set --file`. Every varctl
// run is a boot of its own, so each step is also a restart; custom mode and
// what must happen before exit-boot-services are tried within one session.

#include <gtest/gtest.h>

#include <atomic>

#include "HexText.h"
#include "tests/integration/varctl/VarctlFixture.h"
#include "tests/support/SecureBootKeys.h"
#include "tests/variable/VariableStoreImage.h"

namespace {

// Drives varctl against a store file and checks, from its output, its exit code and in one test
// the raw store, which authenticated writes are accepted and what mode follows. A test builds a
// payload, lets Signed or SignedAt turn it into a signed file through the producer it is
// parameterised on, and hands that file to ExpectSet, ExpectRefused or a Session. Signed takes
// rising time stamps from the fixture, so writes to one variable must be set in the order they
// were signed. State passes between runs through the store file, so later steps of a test rest on
// earlier ones. MixedProducers has no parameter and combines both producers in one store.
enum class Producer { Efitools, Varctl };

// First is taken by value, so the caller's list stays as it was. Second follows it byte for byte,
// which is how two signature lists lie in one variable after an append.
Bytes Joined(Bytes First, const Bytes &Second) {
  First.insert(First.end(), Second.begin(), Second.end());
  return First;
}

// The result becomes the suffix of the test names, where googletest takes only letters, digits and
// underscores and needs a distinct name per parameter.
std::string NameOf(Producer Which) {
  return Which == Producer::Efitools ? "efitools" : "varctl";
}

// Namespace for the names GuidOption does not know, such as Private1. Variables here are outside
// the PK, KEK and db hierarchy, so their writes are judged by who signed first.
constexpr EFI_GUID PRIVATE_GUID = {
    0x5E1B7A9C, 0x2D44, 0x4F0A, {0x8C, 0x31, 0x6B, 0x90, 0x2E, 0x77, 0xD1, 0x05}};

// The vendor GUID of each variable as varctl takes it.
std::string GuidOption(const std::string &Variable) {
  // The GUID is part of what a signature covers, so signing and setting must agree on it; both
  // take it from here. A new key variable missing from these cases would fall through to
  // PRIVATE_GUID and be treated as a private one.
  if (Variable == "PK" || Variable == "KEK") {
    return "global";
  }
  if (Variable == "db" || Variable == "dbx") {
    return "security";
  }
  return GuidText(PRIVATE_GUID);
}

class SecureBootThroughVarctl : public VarctlTest, public testing::WithParamInterface<Producer> {
protected:
  const SecureBootKeys &Keys = SharedSecureBootKeys();

  // The signed write of Payload to Variable by Signer, a second after the
  // last one, made by the producer of the test, in a file.
  std::string Signed(const std::string &Variable, const Bytes &Payload, const SigningKey &Signer,
                     bool Append = false) {
    // NextTime advances the clock even when the write is later refused, so a refused write leaves
    // a gap in the seconds and no reuse.
    return SignedAt(Variable, Payload, Signer, NextTime(), Append);
  }

  std::string SignedAt(const std::string &Variable, const Bytes &Payload, const SigningKey &Signer,
                       const EFI_TIME &Time, bool Append = false) {
    // The counter is shared by every test in the process, so each call writes a new file:
    // write-0.auth, then write-1.auth. An earlier file therefore stays intact and can be set
    // again, as the replay test does.
    static std::atomic<int> Count{0};
    const std::filesystem::path Out = Directory / ("write-" + std::to_string(Count++) + ".auth");
    // True for names outside the two well-known namespaces. For efitools only these carry an
    // explicit GUID; for the key variables nullopt leaves the choice to EfitoolsSignedWrite.
    const bool Private = GuidOption(Variable) != "global" && GuidOption(Variable) != "security";
    if (GetParam() == Producer::Efitools) {
      WriteFileBytes(
          Out, EfitoolsSignedWrite(Variable, Payload, Signer, Time, Append,
                                   Private ? std::optional(GuidOption(Variable)) : std::nullopt));
      return Out.string();
    }
    const std::filesystem::path PayloadFile = Out.string() + ".payload";
    WriteFileBytes(PayloadFile, Payload);
    // Unlike the efitools branch, this one needs the payload in a file of its own. An empty
    // payload gives an empty file, which is how a signed deletion is made.
    std::vector<std::string> Words = {VARCTL_PROGRAM,
                                      "sign",
                                      Variable,
                                      "--guid",
                                      GuidOption(Variable),
                                      "--cert",
                                      Signer.Certificate.string(),
                                      "--key",
                                      Signer.PrivateKey.string(),
                                      "--time",
                                      TimeArgument(Time),
                                      "--file",
                                      PayloadFile.string(),
                                      "--out",
                                      Out.string()};
    // The append attribute is covered by the signature too, so it has to be given here as well as
    // in SetWords. Passing Append to one of them alone would make the signature fail to verify.
    if (Append) {
      Words.push_back("--append");
    }
    const ProgramResult Made = RunProgram(Words, Directory.Path());
    EXPECT_EQ(Made.Exit, 0) << Made.Err;
    return Out.string();
  }

  // `set VARIABLE --file WRITE` with the attributes efitools signs with.
  std::vector<std::string> SetWords(const std::string &Variable, const std::string &Write,
                                    bool Append = false) {
    // AT marks the data as a time-based authenticated write, and AP makes it extend the value
    // instead of replacing it.
    return {"set",     Variable,
            "--guid",  GuidOption(Variable),
            "--attrs", Append ? "NV,BS,RT,AT,AP" : "NV,BS,RT,AT",
            "--file",  Write};
  }
  ProgramResult SetFile(const std::string &Variable, const std::string &Write,
                        bool Append = false) {
    return Varctl(SetWords(Variable, Write, Append));
  }
  void ExpectSet(const std::string &Variable, const std::string &Write, bool Append = false) {
    const ProgramResult Set = SetFile(Variable, Write, Append);
    EXPECT_EQ(Set.Exit, 0) << Set.Err;
  }
  // Compares the whole error text, so an additional message fails the test as much as a different
  // status does. There is no Append parameter: the refusals tested are of replacing writes.
  void ExpectRefused(const std::string &Variable, const std::string &Write,
                     const std::string &Status = "EFI_SECURITY_VIOLATION") {
    const ProgramResult Set = SetFile(Variable, Write);
    EXPECT_EQ(Set.Exit, EXIT_STATUS);
    EXPECT_EQ(Set.Err, "varctl: set " + Variable + ": " + Status + "\n");
  }

  // Gives the error text when the read fails, so a test can compare a missing variable in the same
  // way as a value. The read is a run of its own and so shows what survived a restart.
  std::string Get(const std::string &Variable, const std::string &Guid) {
    const ProgramResult Read = Varctl({"get", Variable, "--guid", Guid});
    return Read.Exit == 0 ? Read.Out : Read.Err;
  }
  std::string State() { return Ok({"secure-boot"}); }

  // PK is signed by its own key; with another signer it is refused even in setup mode. Uses up one
  // second of the clock, so a test's next write gets second 1.
  void EnrolPk() { ExpectSet("PK", Signed("PK", EfitoolsSignatureList(Keys.Pk), Keys.Pk)); }

  // Seconds goes straight into the seconds field, whose range is 0 to 59, so one test can sign at
  // most 60 writes this way. The fixture is built anew for each test, which restarts the count at
  // 0.
  EFI_TIME NextTime() { return MakeTime(2024, 6, 1, 8, 0, Seconds++); }
  uint8_t Seconds = 0;
};

// The expected state both of a fresh store and of one whose PK was deleted, so deletion has to
// clear SecureBootEnable too and leave VendorKeys at 1.
const std::string SetupModeState = "SetupMode         1 (setup mode)\n"
                                   "SecureBoot        0 (off)\n"
                                   "SecureBootEnable  (not set)\n"
                                   "CustomMode        0 (standard)\n"
                                   "VendorKeys        1 (unchanged)\n"
                                   "PK                (not set)\n"
                                   "KEK               (not set)\n"
                                   "db                (not set)\n"
                                   "dbx               (not set)\n";

TEST_P(SecureBootThroughVarctl, AFirstBootIsInSetupMode) {
  EXPECT_EQ(State(), SetupModeState);
  EXPECT_EQ(Ok({"list"}), FirstStartListing) << "no SecureBootEnable";
  EXPECT_EQ(Get("VendorKeysNv", "vendor-keys-nv"), "01\n");
  EXPECT_EQ(Get("certdb", "certdb"), "04000000\n");
  EXPECT_EQ(Get("certdbv", "certdb"), "04000000\n");
  // Output is two hex digits a byte and a newline: 64 bytes give 129 characters. The value is an
  // array of 16-byte GUIDs, four of them here.
  EXPECT_EQ(Get("SignatureSupport", "global").size(), 64u * 2 + 1);
}

TEST_P(SecureBootThroughVarctl, TheKeysEnrolAndGuardEachOther) {
  const Bytes Pk = EfitoolsSignatureList(Keys.Pk);
  // Signed by a key other than the one it carries, so it is refused, and the state check after it
  // shows that the refusal left nothing behind.
  ExpectRefused("PK", Signed("PK", Pk, Keys.OtherPk));
  EXPECT_EQ(State(), SetupModeState);

  // Before exit-boot-services in the boot that enrols PK: SecureBoot follows at once.
  const ProgramResult Enrolled =
      Session("set PK --attrs NV,BS,RT,AT --file " + Signed("PK", Pk, Keys.Pk) +
              "\nget SetupMode\nget SecureBoot\nget SecureBootEnable --guid secure-boot-enable\n");
  EXPECT_EQ(Enrolled.Exit, 0) << Enrolled.Err;
  EXPECT_EQ(Enrolled.Out, "00\n01\n01\n");

  const Bytes Kek = EfitoolsSignatureList(Keys.Kek);
  // A KEK signed by itself is refused once PK is in place, although PK was accepted that way.
  ExpectRefused("KEK", Signed("KEK", Kek, Keys.Kek));
  ExpectSet("KEK", Signed("KEK", Kek, Keys.Pk));
  const Bytes Db = EfitoolsSignatureList(Keys.Private);
  const Bytes More = EfitoolsSignatureList(Keys.KekTwoA);
  ExpectRefused("db", Signed("db", Db, Keys.Unknown));
  ExpectSet("db", Signed("db", Db, Keys.Kek));
  // The first true signs the write as an append, the second sets it with AP. The value must then
  // be the old list followed by the new one, and secure-boot counts two signatures.
  ExpectSet("db", Signed("db", More, Keys.Kek, true), true);
  EXPECT_EQ(Get("db", "security"), HostText::HexBytes(Joined(Db, More)) + "\n");
  EXPECT_EQ(State(), "SetupMode         0 (user mode)\n"
                     "SecureBoot        1 (on)\n"
                     "SecureBootEnable  1 (enabled)\n"
                     "CustomMode        0 (standard)\n"
                     "VendorKeys        1 (unchanged)\n"
                     "PK                1 signature\n"
                     "  X.509 CN=Test PK\n"
                     "KEK               1 signature\n"
                     "  X.509 CN=Test KEK\n"
                     "db                2 signatures\n"
                     "  X.509 CN=Private Signer\n"
                     "  X.509 CN=KEK Two A\n"
                     "dbx               (not set)\n");
}

TEST_P(SecureBootThroughVarctl, AReplayIsRefusedAndALaterWritePasses) {
  EnrolPk();
  // Held in a variable because three writes are built from it. With PK at second 0, this is second
  // 1; the last write takes second 2. All are signed by PK, so only the time decides which pass.
  const EFI_TIME Time = NextTime();
  const std::string First = SignedAt("KEK", EfitoolsSignatureList(Keys.Kek), Keys.Pk, Time);
  ExpectSet("KEK", First);
  ExpectRefused("KEK", First);
  const Bytes Second = EfitoolsSignatureList(Keys.KekTwoA);
  ExpectRefused("KEK", SignedAt("KEK", Second, Keys.Pk, Time)); // the same time stamp
  EFI_TIME Later = Time;
  Later.Second++;
  ExpectSet("KEK", SignedAt("KEK", Second, Keys.Pk, Later));
  EXPECT_EQ(Get("KEK", "global"), HostText::HexBytes(Second) + "\n");
}

TEST_P(SecureBootThroughVarctl, DeletingPkTakesPksSignatureAndReturnsToSetupMode) {
  EnrolPk();
  const std::string Pk = Get("PK", "global");
  ExpectRefused("PK", Signed("PK", {}, Keys.OtherPk));
  // 64 filler bytes stand where the signature belongs, and the payload is empty, so this asks for
  // a deletion without a valid signature.
  WriteFileBytes(Directory / "unsigned.auth", AuthenticatedData(NextTime(), Bytes(64, 1), {}));
  ExpectRefused("PK", (Directory / "unsigned.auth").string());
  EXPECT_EQ(Get("PK", "global"), Pk);
  EXPECT_EQ(Get("SecureBootEnable", "secure-boot-enable"), "01\n");

  // The failing read comes last, because a session without --keep-going is expected to end in an
  // error there. The two values before it show that the mode changes within the same boot.
  const ProgramResult Deleted =
      Session("set PK --attrs NV,BS,RT,AT --file " + Signed("PK", {}, Keys.Pk) +
              "\nget SetupMode\nget SecureBoot\nget SecureBootEnable --guid secure-boot-enable\n");
  EXPECT_EQ(Deleted.Exit, EXIT_STATUS);
  EXPECT_EQ(Deleted.Out, "01\n00\n");
  EXPECT_EQ(Deleted.Err, "varctl: line 4: get SecureBootEnable: EFI_NOT_FOUND\n");
  EXPECT_EQ(State(), SetupModeState);
}

// No PK is enrolled here, so the rule for private variables holds in setup mode as well.
TEST_P(SecureBootThroughVarctl, APrivateVariableKeepsToItsFirstSigner) {
  const std::string Guid = GuidText(PRIVATE_GUID);
  ExpectSet("Private1", Signed("Private1", {1, 2, 3}, Keys.Private));
  const std::string CertDb = Get("certdb", "certdb");
  // The list is 4 + 28 + 16 + 32 = 80 bytes, printed as 160 digits and a newline. An empty list is
  // its own 4-byte length, 04000000, which is what must remain after the signed deletion.
  EXPECT_EQ(CertDb.size(), 2 * (4u + 28 + 16 + 32) + 1) << "one node";
  ExpectRefused("Private1", Signed("Private1", {4}, Keys.PrivateTwin));
  EXPECT_EQ(Get("Private1", Guid), "010203\n");
  ExpectSet("Private1", Signed("Private1", {5}, Keys.Private));
  ExpectSet("Private1", Signed("Private1", {}, Keys.Private));
  EXPECT_EQ(Get("Private1", Guid), "varctl: get Private1: EFI_NOT_FOUND\n");
  EXPECT_EQ(Get("certdb", "certdb"), "04000000\n");
}

// Custom mode lasts one boot and needs a user present, as SecureBootEnable
// does; what it lets in unsigned marks the vendor keys for good.
TEST_P(SecureBootThroughVarctl, CustomModeWithAUserPresentTakesKeysUnsigned) {
  EnrolPk();
  const ProgramResult Absent =
      Varctl({"set", "CustomMode", "--guid", "custom-mode", "--attrs", "NV,BS", "--hex", "01"});
  EXPECT_EQ(Absent.Exit, EXIT_STATUS);
  EXPECT_EQ(Absent.Err, "varctl: set CustomMode: EFI_SECURITY_VIOLATION\n");

  // Signed by a key that guards nothing: in custom mode the signature is not looked at.
  const std::string Kek = Signed("KEK", EfitoolsSignatureList(Keys.Kek), Keys.Unknown);
  // One session, since custom mode would be gone by the next boot. Its first line needs
  // --user-present, and the KEK write depends on that line having taken effect.
  const ProgramResult Custom = Session(
      "set CustomMode --guid custom-mode --attrs NV,BS --hex 01\nset KEK --attrs NV,BS,RT,AT "
      "--file " +
          Kek + "\nget VendorKeys\n",
      {"--user-present"});
  EXPECT_EQ(Custom.Exit, 0) << Custom.Err;
  EXPECT_EQ(Custom.Out, "00\n");
  EXPECT_EQ(Get("CustomMode", "custom-mode"), "00\n") << "custom mode ends with the boot";
  EXPECT_EQ(Get("VendorKeys", "global"), "00\n");
  EXPECT_EQ(Get("VendorKeysNv", "vendor-keys-nv"), "00\n");
  EXPECT_EQ(Get("KEK", "global"), HostText::HexBytes(EfitoolsSignatureList(Keys.Kek)) + "\n");
  // KEK is now set and the mode is standard again, so the same unknown signer that got in before
  // is refused.
  ExpectRefused("KEK", Signed("KEK", EfitoolsSignatureList(Keys.KekTwoA), Keys.Unknown));
}

TEST_P(SecureBootThroughVarctl, SecureBootEnableZeroTurnsSecureBootOffFromTheNextBoot) {
  EnrolPk();
  const std::vector<std::string> Disable = {
      "set", "SecureBootEnable", "--guid", "secure-boot-enable", "--attrs", "NV,BS", "--hex", "00"};
  EXPECT_EQ(Varctl(Disable).Err, "varctl: set SecureBootEnable: EFI_SECURITY_VIOLATION\n");
  std::vector<std::string> Present = Disable;
  Present.push_back("--user-present");
  const ProgramResult Disabled = Varctl(Present);
  EXPECT_EQ(Disabled.Exit, 0) << Disabled.Err;
  // Read in a later run than the write. SetupMode stays 0 because PK is still enrolled: secure
  // boot is off, yet the store remains in user mode.
  EXPECT_EQ(Get("SecureBoot", "global"), "00\n");
  EXPECT_EQ(Get("SetupMode", "global"), "00\n");
}

// A reset between the node and the variable it records leaves a node whose
// variable never came; the next start drops it.
TEST_P(SecureBootThroughVarctl, ANodeWhoseVariableIsGoneIsDroppedAtTheNextStart) {
  Ok({"list"}); // the store formatted and started once, so that the cut counts this write only
  // The same signed file serves the cut run and the final one. Its time stamp is no replay the
  // second time, as Private1 never came into being.
  const std::vector<std::string> Create =
      SetWords("Private1", Signed("Private1", {1}, Keys.Private));
  std::vector<std::string> Cut = Create;
  // The node's record replaces certdb's: six writes; the variable's first is cut.
  Cut.insert(Cut.end(), {"--cut-after-writes", "6"});
  EXPECT_EQ(Varctl(Cut).Exit, EXIT_POWER_CUT);
  // The file must be read before the next varctl run, because that run's start drops the node this
  // check looks for.
  const Bytes Left = ReadFileBytes(Store);
  Bytes CertDb;
  for (const StoredRecord &Record : ReadStore(Left.data() + NvHeaderLength, NvStoreSize, true)) {
    // A replaced certdb record can still lie in the store with another state, so the state picks
    // the live one.
    if (Record.Name == u"certdb" && Record.State == 0x3F) {
      CertDb = Record.Data;
    }
  }
  EXPECT_EQ(CertDb.size(), 4u + 28 + 16 + 32) << "the node reached the store";
  EXPECT_EQ(Get("Private1", GuidText(PRIVATE_GUID)), "varctl: get Private1: EFI_NOT_FOUND\n");
  EXPECT_EQ(Get("certdb", "certdb"), "04000000\n");
  EXPECT_EQ(Varctl(Create).Exit, 0) << "and the variable can be made";
}

// Read-only variables can be deleted until the end of DXE. SetupMode deleted
// so is written anew when PK comes, and KEK then needs PK's signature; certdb
// deleted by a present user is a deletion that succeeded.
TEST_P(SecureBootThroughVarctl, TheModeFollowsPkAndCertdbGoesWhenDeletedBeforeTheEndOfDxe) {
  const ProgramResult Enrolled =
      Session("delete SetupMode --guid global\nset PK --attrs NV,BS,RT,AT --file " +
                  Signed("PK", EfitoolsSignatureList(Keys.Pk), Keys.Pk) +
                  "\nget SetupMode\nset KEK --attrs NV,BS,RT,AT --file " +
                  Signed("KEK", EfitoolsSignatureList(Keys.Kek), Keys.Unknown) + "\n",
              {"--keep-going"});
  EXPECT_EQ(Enrolled.Exit, EXIT_STATUS);
  EXPECT_EQ(Enrolled.Out, "00\n");
  EXPECT_NE(Enrolled.Err.find("line 4: set KEK: EFI_SECURITY_VIOLATION"), std::string::npos)
      << Enrolled.Err;
  EXPECT_EQ(Enrolled.Err.find("line 2"), std::string::npos) << Enrolled.Err;

  WriteFileBytes(Directory / "bare.auth", AuthenticatedData(NextTime(), Bytes(64, 1), {}));
  const ProgramResult Deleted =
      Varctl({"set", "certdb", "--guid", "certdb", "--attrs", "NV,BS,RT,AT", "--file",
              (Directory / "bare.auth").string(), "--user-present"});
  EXPECT_EQ(Deleted.Exit, 0) << Deleted.Err;
}

// Runs every test of the fixture twice, once with each producer.
INSTANTIATE_TEST_SUITE_P(Writes, SecureBootThroughVarctl,
                         testing::Values(Producer::Efitools, Producer::Varctl),
                         [](const testing::TestParamInfo<Producer> &Info) {
                           return NameOf(Info.param);
                         });

// The two producers' writes mixed in one hierarchy: each verifies where the
// other's does.
class MixedProducers : public VarctlTest {};

TEST_F(MixedProducers, EfitoolsAndVarctlWritesAreInterchangeable) {
  const SecureBootKeys &Keys = SharedSecureBootKeys();
  // No --time is given, so varctl stamps the write itself, and --list-of builds the signature list
  // from a certificate in place of a payload file.
  const auto Sign = [&](const std::string &Variable, const std::string &Guid,
                        const SigningKey &Signer, const std::string &Certificate,
                        const std::string &Out) {
    const ProgramResult Made =
        RunProgram({VARCTL_PROGRAM, "sign", Variable, "--guid", Guid, "--cert",
                    Signer.Certificate.string(), "--key", Signer.PrivateKey.string(), "--list-of",
                    Certificate, "--out", (Directory / Out).string()},
                   Directory.Path());
    EXPECT_EQ(Made.Exit, 0) << Made.Err;
    return (Directory / Out).string();
  };
  // PK by varctl with the time of now, KEK by efitools, db by varctl.
  Ok({"set", "PK", "--attrs", "NV,BS,RT,AT", "--file",
      Sign("PK", "global", Keys.Pk, Keys.Pk.Certificate.string(), "pk.auth")});
  // The stamp is older than PK's, which does no harm: a time stamp is weighed against the previous
  // write of the same variable, and KEK has none yet.
  WriteFileBytes(Directory / "kek.auth",
                 EfitoolsSignedWrite("KEK", EfitoolsSignatureList(Keys.Kek), Keys.Pk,
                                     MakeTime(2024, 1, 1, 0, 0, 0)));
  Ok({"set", "KEK", "--attrs", "NV,BS,RT,AT", "--file", (Directory / "kek.auth").string()});
  Ok({"set", "db", "--guid", "security", "--attrs", "NV,BS,RT,AT", "--file",
      Sign("db", "security", Keys.Kek, Keys.Unknown.Certificate.string(), "db.auth")});
  const std::string State = Ok({"secure-boot"});
  // rfind from position 0 tests that the text starts with this line.
  EXPECT_EQ(State.rfind("SetupMode         0 (user mode)\n", 0), 0u) << State;
  EXPECT_NE(State.find("db                1 signature\n  X.509 CN=Unknown Signer\n"),
            std::string::npos)
      << State;
}

} // namespace
