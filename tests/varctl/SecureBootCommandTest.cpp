// varctl's secure-boot commands as it reads them: what sign takes, its
// defaults and refusals, and the file it writes.
#include <gtest/gtest.h>

#include <cstring>

#include "HostError.h"
#include "SignatureList.h"
#include "VariableAttributes.h"
#include "VariableVendorGuids.h"
#include "client/SecureBootSigning.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ScratchDirectory.h"
#include "tests/support/SecureBootKeys.h"
#include "tests/varctl/CommandWords.h"
#include "varctl/VarctlCommand.h"

namespace {

using namespace Varctl;

// Adds up to 0x27: NV (1), BS (2), RT (4) and AT (0x20). This is what sign uses when no --attrs is
// given, and both the parsing and the signing tests compare against it.
constexpr uint32_t SIGNED = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                            EFI_VARIABLE_RUNTIME_ACCESS |
                            EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

TEST(SecureBootCommands, SignTakesAKeyAPayloadAndAFile) {
  const Command Sign =
      Parse({"sign",     "db",     "--guid",    "security", "--cert",    "c.pem",
             "--key",    "k.pem",  "--list-of", "a.pem",    "--list-of", "b.pem",
             "--owner",  "global", "--hex",     "0102",     "--time",    "2025-01-02 03:04:05",
             "--append", "--out",  "db.auth"});
  EXPECT_EQ(Sign.Kind, CommandKind::Sign);
  // Signing works from the files named on the command line alone, so no partition has to be
  // started for it; secure-boot, at the end of this test, does need one.
  EXPECT_TRUE(NeedsNoPartition(Sign));
  EXPECT_EQ(Sign.Name, u"db");
  // EFI_GUID is a plain C struct with no equality operator, so its 16 bytes are compared directly;
  // it has no padding that could differ.
  EXPECT_EQ(std::memcmp(&Sign.Guid, &EFI_IMAGE_SECURITY_DATABASE_GUID, sizeof(EFI_GUID)), 0);
  // --append adds its bit (0x40) to the default attributes instead of replacing them: 0x27 becomes
  // 0x67.
  EXPECT_EQ(Sign.Attributes, SIGNED | EFI_VARIABLE_APPEND_WRITE);
  EXPECT_EQ(Sign.Sign.Certificate, "c.pem");
  EXPECT_EQ(Sign.Sign.PrivateKey, "k.pem");
  // A repeated --list-of adds to the list in the order given. That order must survive parsing, as
  // it decides the order of the lists in the signed payload.
  EXPECT_EQ(Sign.Sign.Lists, (std::vector<std::string>{"a.pem", "b.pem"}));
  EXPECT_EQ(std::memcmp(&Sign.Sign.Owner, &EFI_GLOBAL_VARIABLE, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(Sign.Data, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(Sign.Sign.Time, "2025-01-02 03:04:05");
  EXPECT_EQ(Sign.Sign.Out, "db.auth");

  const Command Plain = Parse({"sign", "PK", "--cert", "c", "--key", "k", "--out", "o"});
  EXPECT_EQ(Plain.Attributes, SIGNED) << "what efitools signs with";
  EXPECT_TRUE(Plain.Data.empty()) << "no payload: a deletion";
  EXPECT_FALSE(Plain.Sign.Time) << "now";
  // A given --attrs replaces the default as a whole: BS (2), RT (4) and AT (0x20) make 0x26, and
  // NV is not put back.
  EXPECT_EQ(Parse({"sign", "V", "--attrs", "BS,RT,AT", "--cert", "c", "--key", "k", "--out", "o"})
                .Attributes,
            0x26u);

  EXPECT_EQ(Parse({"secure-boot"}).Kind, CommandKind::SecureBoot);
  EXPECT_FALSE(NeedsNoPartition(Parse({"secure-boot"})));
}

TEST(SecureBootCommands, SignRefusesWhatCannotBeSigned) {
  // A complete command that parses by itself, so each refusal below comes from the words a case
  // adds to it.
  const std::vector<std::string> Base = {"sign", "PK", "--cert", "c", "--key", "k", "--out", "o"};
  struct Case {
    std::vector<std::string> Extra;
    std::string Says;
  };
  const Case Cases[] = {
      {{"--attrs", "NV,BS,RT"},
       "sign PK makes a time-based authenticated write: --attrs must hold AT"},
      {{"--time", "2025-13-01 00:00:00"},
       "--time: '2025-13-01 00:00:00' is not a time like 2024-05-31 23:59:00"},
      {{"--owner", "nothing"}, "--owner: 'nothing' is neither a GUID nor a GUID's name"},
      {{"--hex", "01", "--string", "x"}, "sign takes one of --hex, --string, --utf16 and --file"},
      {{"--raw"}, "--raw does not go with 'sign'"},
  };
  for (const Case &Each : Cases) {
    std::vector<std::string> Words = Base;
    Words.insert(Words.end(), Each.Extra.begin(), Each.Extra.end());
    // The whole message is compared, so a change of wording in the parser has to be repeated here.
    EXPECT_EQ(Refusal(Words), Each.Says);
  }
  // From here each call leaves out one required part of the base command, and the message must
  // name that part.
  EXPECT_EQ(Refusal({"sign", "PK", "--key", "k", "--out", "o"}),
            "sign PK needs --cert CERTIFICATE");
  EXPECT_EQ(Refusal({"sign", "PK", "--cert", "c", "--out", "o"}), "sign PK needs --key KEY");
  EXPECT_EQ(Refusal({"sign", "PK", "--cert", "c", "--key", "k"}), "sign PK needs --out FILE");
  EXPECT_EQ(Refusal({"sign", "--cert", "c", "--key", "k", "--out", "o"}), "sign needs NAME");
  EXPECT_EQ(Refusal({"get", "X", "--cert", "c"}), "--cert does not go with 'get'");
  EXPECT_EQ(Refusal({"secure-boot", "X"}), "'X': secure-boot takes no word of its own");
}

// The lists come first, in order, then the data; the file is the whole write.
TEST(SecureBootCommands, SignWritesTheSignedWriteToItsFile) {
  const SecureBootKeys &Keys = SharedSecureBootKeys();
  ScratchDirectory Directory("varctl-sign");
  const std::string Out = (Directory / "write.auth").string();
  // The fixed --time matters: without it the write would be signed with the current time and could
  // not be rebuilt byte for byte below.
  const Command Sign =
      Parse({"sign", "Private1", "--cert", Keys.Private.Certificate.string(), "--key",
             Keys.Private.PrivateKey.string(), "--list-of", Keys.Pk.Certificate.string(),
             "--list-of", Keys.Kek.Certificate.string(), "--string", "tail", "--time",
             "2025-01-02 03:04:05", "--out", Out});
  SignToFile(Sign);

  // The same write put together by hand and signed with the same key pair. Comparing whole files
  // works only while signing equal input twice gives equal bytes.
  MmClient::AuthenticatedWrite Expected;
  Expected.Name = u"Private1";
  // No --guid was given, so the parser's default, the global variable GUID, must appear here.
  Expected.Guid = EFI_GLOBAL_VARIABLE;
  Expected.Attributes = SIGNED;
  Expected.Time = MakeTime(2025, 1, 2, 3, 4, 5);
  Expected.Payload = MmClient::CertificateList(Keys.Pk.Der, {});
  const std::vector<uint8_t> Second = MmClient::CertificateList(Keys.Kek.Der, {});
  Expected.Payload.insert(Expected.Payload.end(), Second.begin(), Second.end());
  // --string gives the four characters alone, with no terminating zero.
  Expected.Payload.insert(Expected.Payload.end(), {'t', 'a', 'i', 'l'});
  EXPECT_EQ(ReadFileBytes(Out),
            MmClient::SignWrite(Expected, MmClient::Signer::FromFiles(Keys.Private.Certificate,
                                                                      Keys.Private.PrivateKey)));

  // Each failing command is a copy of the good one with one field changed, here a private key that
  // does not belong to the certificate.
  Command Mismatched = Sign;
  Mismatched.Sign.PrivateKey = Keys.Pk.PrivateKey.string();
  EXPECT_THROW(SignToFile(Mismatched), Host::UsageError);
  Command Unwritable = Sign;
  // The directory "missing" is never created, so the output file cannot be opened.
  Unwritable.Sign.Out = (Directory / "missing" / "write.auth").string();
  EXPECT_THROW(SignToFile(Unwritable), Host::UsageError);
}

} // namespace
