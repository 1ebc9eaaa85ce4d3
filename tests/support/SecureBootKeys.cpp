/*
 * Makes keys and certificates once with a shell script, then builds signed variable writes from
 * them in two ways: by laying out the bytes here around an openssl signature, or by passing a
 * payload to the efitools programs. SignedWrite chains the first way: SignedBytes gives the
 * content to sign, Pkcs7Sign signs it, and AuthenticatedData puts the descriptor in front and the
 * payload behind. The tools exchange data through files in one shared scratch directory, so the
 * signing and list calls take their file names from a common counter.
 */
#include "tests/support/SecureBootKeys.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "VariableAuthentication.h"
#include "tests/support/CryptoMaterial.h"
#include "tests/support/FileBytes.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/ScratchDirectory.h"

namespace {

// The keys are made side by side, the slow part; the certificates after.
constexpr const char *MAKE_KEYS = R"SCRIPT(set -e
o() { "$OPENSSL" "$@" 2>>tool.log; }
pids=
for k in a b c d e; do
  o genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out $k.key &
  pids="$pids $!"
done
for p in $pids; do wait $p; done
self() { o req -x509 -new -key $2.key -out $1.pem -days 3650 -set_serial $3 -subj "/CN=$4"; }
self pk a 1 "Test PK"
self kek b 2 "Test KEK"
self kek-two-a c 3 "KEK Two A"
self kek-two-b d 3 "KEK Two B"
self other-pk e 4 "Other PK"
self unknown e 5 "Unknown Signer"
self private c 6 "Private Signer"
self private-twin d 7 "Private Signer"
o req -new -key b.key -subj "/CN=PK Child" -out pk-child.csr
o x509 -req -in pk-child.csr -CA pk.pem -CAkey a.key -set_serial 8 -days 3650 -out pk-child.pem
for c in pk kek kek-two-a kek-two-b other-pk unknown private private-twin pk-child; do
  o x509 -in $c.pem -outform DER -out $c.der
done
)SCRIPT";

// Built on first use, which MakeKeys guarantees is before the shared keys are complete; static
// destruction runs in reverse, so the directory outlives them.
ScratchDirectory &MaterialDirectory() {
  static ScratchDirectory Directory("secure-boot-keys");
  return Directory;
}

// Runs Command in the material directory; a failure throws with what it said.
void Run(const std::string &Command) {
  // Relative file names in Command resolve against the material directory. Folding the error
  // stream into the output keeps the tool's messages in the order it wrote them.
  const ProgramResult Result = RunCommand(Command + " 2>&1", MaterialDirectory().Path());
  if (Result.Exit != 0) {
    throw std::runtime_error("'" + Command + "' failed (" + std::to_string(Result.Exit) + "):\n" +
                             Result.Out + Result.Err);
  }
}

// A file name no other call of this program uses.
std::string FreshName(const std::string &Stem) {
  // One counter serves all stems, so "signed-0" may be followed by "list-1"; the atomic increment
  // keeps numbers distinct across threads too.
  static std::atomic<unsigned> Count{0};
  return Stem + "-" + std::to_string(Count++);
}

std::unique_ptr<SecureBootKeys> MakeKeys() {
  const std::filesystem::path &Directory = MaterialDirectory().Path();
  WriteFileBytes(Directory / "make.sh", Bytes(MAKE_KEYS, MAKE_KEYS + std::strlen(MAKE_KEYS)));
  // The script's o function reads the program path from OPENSSL. It appends openssl's errors to
  // tool.log while the shell's own go to make.log, so a failure has to report both.
  const ProgramResult Made =
      RunCommand("OPENSSL='" OPENSSL_PROGRAM "' sh make.sh > make.log 2>&1", Directory);
  if (Made.Exit != 0) {
    throw std::runtime_error("making the secure-boot keys failed:\n" +
                             ReadFileText(Directory / "make.log") +
                             ReadFileText(Directory / "tool.log"));
  }
  auto Keys = std::make_unique<SecureBootKeys>();
  Keys->Directory = Directory;
  // Certificate and key file are named apart because certificates share keys: Key("kek", "b")
  // pairs kek.pem and kek.der with b.key, which pk-child uses as well.
  const auto Key = [&](const char *Name, const char *KeyFile) {
    return SigningKey{Name, Directory / (std::string(Name) + ".pem"),
                      Directory / (std::string(KeyFile) + ".key"),
                      ReadFileBytes(Directory / (std::string(Name) + ".der"))};
  };
  Keys->Pk = Key("pk", "a");
  Keys->PkChild = Key("pk-child", "b");
  Keys->Kek = Key("kek", "b");
  Keys->KekTwoA = Key("kek-two-a", "c");
  Keys->KekTwoB = Key("kek-two-b", "d");
  Keys->OtherPk = Key("other-pk", "e");
  Keys->Unknown = Key("unknown", "e");
  Keys->Private = Key("private", "c");
  Keys->PrivateTwin = Key("private-twin", "d");
  // A signature list has a single entry size, so both certificates can share one only at equal DER
  // length. Subjects of equal length and the same serial number help to keep them so; this check
  // stops the tests early if they differ.
  if (Keys->KekTwoA.Der.size() != Keys->KekTwoB.Der.size()) {
    throw std::runtime_error("the two certificates of one list came out of different sizes");
  }
  return Keys;
}

} // namespace

std::string TimeArgument(const EFI_TIME &Time) {
  // The widths are minimums, yet even a year of 65535 and byte fields of 255 make only 25
  // characters plus the terminator.
  char Text[32];
  std::snprintf(Text, sizeof(Text), "%04u-%02u-%02u %02u:%02u:%02u", unsigned(Time.Year),
                unsigned(Time.Month), unsigned(Time.Day), unsigned(Time.Hour),
                unsigned(Time.Minute), unsigned(Time.Second));
  return Text;
}

// If MakeKeys throws, the static stays unset and the next call tries again; threads arriving
// during the first call wait for it.
const SecureBootKeys &SharedSecureBootKeys() {
  static const std::unique_ptr<SecureBootKeys> Keys = MakeKeys();
  return *Keys;
}

EFI_TIME MakeTime(uint16_t Year, uint8_t Month, uint8_t Day, uint8_t Hour, uint8_t Minute,
                  uint8_t Second) {
  // Zeroing first matters because SignedBytes and AuthenticatedData copy the whole structure,
  // including the fields not set here.
  EFI_TIME Time = {};
  Time.Year = Year;
  Time.Month = Month;
  Time.Day = Day;
  Time.Hour = Hour;
  Time.Minute = Minute;
  Time.Second = Second;
  return Time;
}

Bytes SignedBytes(const std::u16string &Name, const EFI_GUID &Guid, uint32_t Attributes,
                  const EFI_TIME &Time, const Bytes &Payload) {
  // Room for the fixed part, packed without gaps: for the name "PK" that is 4 + 16 + 4 + 16 = 40
  // bytes before the payload.
  Bytes Result(Name.size() * 2 + sizeof(Guid) + sizeof(Attributes) + sizeof(Time));
  uint8_t *At = Result.data();
  std::memcpy(At, Name.data(), Name.size() * 2);
  At += Name.size() * 2;
  std::memcpy(At, &Guid, sizeof(Guid));
  At += sizeof(Guid);
  std::memcpy(At, &Attributes, sizeof(Attributes));
  At += sizeof(Attributes);
  std::memcpy(At, &Time, sizeof(Time));
  // Growing the vector may move its storage, so At must not be used from here on.
  Result.insert(Result.end(), Payload.begin(), Payload.end());
  return Result;
}

Bytes Pkcs7Sign(const Bytes &Content, const SigningKey &Signer, const std::string &Digest,
                bool ContentInfo) {
  const std::filesystem::path &Directory = MaterialDirectory().Path();
  const std::string Name = FreshName("signed");
  WriteFileBytes(Directory / (Name + ".in"), Content);
  // With -noattr the signature covers the content itself rather than a set of signed attributes,
  // and -binary stops line-ending translation from changing the bytes. The content is not embedded
  // in the output, since -nodetach is not given.
  Run("'" OPENSSL_PROGRAM "' cms -sign -binary -noattr -outform DER -md " + Digest + " -in " +
      Name + ".in -out " + Name + ".p7 -signer " + ShellQuoted(Signer.Certificate.string()) +
      " -inkey " + ShellQuoted(Signer.PrivateKey.string()));
  const Bytes Signed = ReadFileBytes(Directory / (Name + ".p7"));
  // openssl wraps the SignedData in a ContentInfo, which is taken off here unless the caller wants
  // it.
  return ContentInfo ? Signed : BareSignedData(Signed);
}

Bytes AuthenticatedData(const EFI_TIME &Time, const Bytes &SignedData, const Bytes &Payload) {
  EFI_VARIABLE_AUTHENTICATION_2 Descriptor = {};
  Descriptor.TimeStamp = Time;
  // This length leads a reader to the payload: it counts the certificate header and SignedData,
  // but neither the time stamp before them nor the payload after.
  Descriptor.AuthInfo.Hdr.dwLength =
      static_cast<uint32_t>(sizeof(WIN_CERTIFICATE_UEFI_GUID) + SignedData.size());
  Descriptor.AuthInfo.Hdr.wRevision = WIN_CERT_REVISION;
  Descriptor.AuthInfo.Hdr.wCertificateType = WIN_CERT_TYPE_EFI_GUID;
  Descriptor.AuthInfo.CertType = EFI_CERT_TYPE_PKCS7_GUID;
  Bytes Result(sizeof(Descriptor));
  std::memcpy(Result.data(), &Descriptor, sizeof(Descriptor));
  Result.insert(Result.end(), SignedData.begin(), SignedData.end());
  Result.insert(Result.end(), Payload.begin(), Payload.end());
  return Result;
}

Bytes SignedWrite(const std::u16string &Name, const EFI_GUID &Guid, uint32_t Attributes,
                  const EFI_TIME &Time, const Bytes &Payload, const SigningKey &Signer) {
  // Time and Payload go both into the signed bytes and into the message; the two copies must agree
  // or the signature will not match.
  return AuthenticatedData(
      Time, Pkcs7Sign(SignedBytes(Name, Guid, Attributes, Time, Payload), Signer), Payload);
}

Bytes EfitoolsSignatureList(const SigningKey &Key, const std::string &Owner) {
  const std::filesystem::path &Directory = MaterialDirectory().Path();
  const std::string Name = FreshName("list") + ".esl";
  // Owner is placed in the command unquoted, so it must be plain GUID text, such as GuidText
  // returns.
  Run("'" CERT_TO_EFI_SIG_LIST_PROGRAM "' -g " + Owner + " " +
      ShellQuoted(Key.Certificate.string()) + " " + Name);
  return ReadFileBytes(Directory / Name);
}

Bytes EfitoolsSignedWrite(const std::string &Variable, const Bytes &Payload,
                          const SigningKey &Signer, const EFI_TIME &Time, bool Append,
                          const std::optional<std::string> &Guid) {
  const std::filesystem::path &Directory = MaterialDirectory().Path();
  const std::string Name = FreshName("write");
  WriteFileBytes(Directory / (Name + ".esl"), Payload);
  // Options are added only when asked for: an append with a Guid starts "-a -g GUID -t", a plain
  // write just "-t". The time needs quoting because it has a space between date and hour.
  Run("'" SIGN_EFI_SIG_LIST_PROGRAM "' " + std::string(Append ? "-a " : "") +
      (Guid ? "-g " + *Guid + " " : std::string()) + "-t " + ShellQuoted(TimeArgument(Time)) +
      " -c " + ShellQuoted(Signer.Certificate.string()) + " -k " +
      ShellQuoted(Signer.PrivateKey.string()) + " " + ShellQuoted(Variable) + " " + Name + ".esl " +
      Name + ".auth");
  return ReadFileBytes(Directory / (Name + ".auth"));
}

std::string GuidText(const EFI_GUID &Guid) {
  // The text takes 36 characters and a terminator. The first three fields print as numbers, not in
  // memory order, while Data4 prints byte by byte, its first two bytes forming the fourth group.
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                unsigned(Guid.Data1), unsigned(Guid.Data2), unsigned(Guid.Data3),
                unsigned(Guid.Data4[0]), unsigned(Guid.Data4[1]), unsigned(Guid.Data4[2]),
                unsigned(Guid.Data4[3]), unsigned(Guid.Data4[4]), unsigned(Guid.Data4[5]),
                unsigned(Guid.Data4[6]), unsigned(Guid.Data4[7]));
  return Text;
}
