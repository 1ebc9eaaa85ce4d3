/*
 * Makes test keys, certificates and CMS signatures with an OpenSSL script and hands them out as
 * bytes. SharedCryptoMaterial calls MakeMaterial on first use and keeps the result. MakeMaterial
 * writes the script and its inputs to a scratch directory, runs it there and loads the files it
 * leaves into the members of CryptoMaterial; a failed run ends in an exception with the logs.
 * BareSignedData works apart from this, on a signature passed to it.
 */
#include "tests/support/CryptoMaterial.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>

#include "tests/support/FileBytes.h"
#include "tests/support/ScratchDirectory.h"

namespace {

// Keys are made once and reused where a test needs no key of its own.
constexpr const char *MAKE_MATERIAL = R"SCRIPT(set -e
o() { "$OPENSSL" "$@" 2>>tool.log; }
o req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 3650 \
  -subj "/CN=Test Root" -addext "basicConstraints=critical,CA:TRUE"
o req -x509 -newkey rsa:2048 -nodes -keyout unrelated.key -out unrelated.pem -days 3650 \
  -subj "/CN=Unrelated Root" -addext "basicConstraints=critical,CA:TRUE"
o req -newkey rsa:2048 -nodes -keyout intermediate.key -out intermediate.csr \
  -subj "/CN=Test Intermediate"
printf 'basicConstraints=critical,CA:TRUE\n' > ca.ext
o x509 -req -in intermediate.csr -CA root.pem -CAkey root.key -set_serial 2 -days 3650 \
  -extfile ca.ext -out intermediate.pem
o req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj "/CN=Test Leaf"
o x509 -req -in leaf.csr -CA intermediate.pem -CAkey intermediate.key -set_serial 3 -days 3650 \
  -out leaf.pem
printf 'extendedKeyUsage=codeSigning\n' > codesigning.ext
o x509 -req -in leaf.csr -CA intermediate.pem -CAkey intermediate.key -set_serial 4 -days 3650 \
  -extfile codesigning.ext -out codesigning.pem
mkdir ca && : > ca/index.txt && echo 10 > ca/serial
cat > ca.cnf <<'CONF'
[ca]
default_ca = test
[test]
database = ca/index.txt
serial = ca/serial
new_certs_dir = ca
default_md = sha256
policy = anything
unique_subject = no
[anything]
commonName = supplied
CONF
o req -new -key leaf.key -out expired.csr -subj "/CN=Long Expired"
o ca -batch -config ca.cnf -cert intermediate.pem -keyfile intermediate.key -in expired.csr \
  -startdate 20000101000000Z -enddate 20010101000000Z -notext -out expired.pem
o req -x509 -key leaf.key -out longname.pem -days 3650 -utf8 -subj "/CN=$(cat longname.txt)"
o req -x509 -key leaf.key -out noname.pem -days 3650 -subj "/O=No Common Name"
o req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ec.key \
  -out ec.pem -days 3650 -subj "/CN=Test EC"
for c in root intermediate leaf expired codesigning longname noname ec unrelated; do
  o x509 -in $c.pem -outform DER -out $c.der
done
o asn1parse -inform DER -in leaf.der > leaf.asn1
sign() { out=$1; shift; o cms -sign -binary -noattr -outform DER -in data.bin -out $out "$@"; }
sign leaf.p7 -signer leaf.pem -inkey leaf.key -certfile intermediate.pem
sign leaf-sha1.p7 -md sha1 -signer leaf.pem -inkey leaf.key -certfile intermediate.pem
sign leaf-sha384.p7 -md sha384 -signer leaf.pem -inkey leaf.key -certfile intermediate.pem
sign leaf-sha512.p7 -md sha512 -signer leaf.pem -inkey leaf.key -certfile intermediate.pem
sign expired.p7 -signer expired.pem -inkey leaf.key -certfile intermediate.pem
sign codesigning.p7 -signer codesigning.pem -inkey leaf.key -certfile intermediate.pem
sign two.p7 -signer leaf.pem -inkey leaf.key -signer root.pem -inkey root.key \
  -certfile intermediate.pem
)SCRIPT";

std::string ReadText(const std::filesystem::path &Path) {
  std::ifstream Stream(Path);
  return {std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>()};
}

std::unique_ptr<CryptoMaterial> MakeMaterial() {
  // Static, because Material->Directory still names this directory after the function has
  // returned.
  static ScratchDirectory Directory("crypto-material");
  auto Material = std::make_unique<CryptoMaterial>();
  Material->Directory = Directory.Path();
  for (int Index = 0; Index < 50; Index++) {
    // Fifty characters stay within the X.509 limit of 64 for a common name, yet take 200 bytes in
    // UTF-8. Each also needs a surrogate pair in UTF-16, so characters, bytes and UTF-16 units all
    // give different lengths.
    Material->LongCommonName += "\xF0\x9F\x98\x80"; // U+1F600
  }
  // Both input files must exist before the script runs: it takes a certificate's subject from
  // longname.txt and signs data.bin.
  std::ofstream(Directory / "longname.txt") << Material->LongCommonName;
  // The script signs with -binary, so these bytes are not converted, and the signatures do not
  // contain them: checking one also needs Data.
  std::ofstream(Directory / "data.bin") << "The bytes a signer signed: a variable's name, GUID, "
                                           "attributes, time stamp and new value.";
  std::ofstream(Directory / "make.sh") << MAKE_MATERIAL;
  // OPENSSL_PROGRAM is a string literal joined in at compile time; the script finds the program
  // through the OPENSSL variable.
  const std::string Command = "cd '" + Directory.Path().string() +
                              "' && OPENSSL='" OPENSSL_PROGRAM "' sh make.sh > make.log 2>&1";
  // The script runs under set -e, so a failing openssl call ends it with a nonzero status here.
  // The messages of openssl go to tool.log and the rest to make.log, hence both in the exception;
  // a log that was never made reads as empty text.
  if (std::system(Command.c_str()) != 0) {
    throw std::runtime_error("making the crypto material failed:\n" +
                             ReadText(Directory / "make.log") + ReadText(Directory / "tool.log"));
  }
  // Each row ties a member to the file that fills it. A new member needs a row here and a step in
  // the script that makes its file.
  const std::pair<Bytes CryptoMaterial::*, const char *> Files[] = {
      {&CryptoMaterial::Data, "data.bin"},
      {&CryptoMaterial::Root, "root.der"},
      {&CryptoMaterial::Intermediate, "intermediate.der"},
      {&CryptoMaterial::Leaf, "leaf.der"},
      {&CryptoMaterial::Expired, "expired.der"},
      {&CryptoMaterial::CodeSigning, "codesigning.der"},
      {&CryptoMaterial::LongName, "longname.der"},
      {&CryptoMaterial::NoName, "noname.der"},
      {&CryptoMaterial::Ec, "ec.der"},
      {&CryptoMaterial::Unrelated, "unrelated.der"},
      {&CryptoMaterial::SignedByLeaf, "leaf.p7"},
      {&CryptoMaterial::SignedByLeafSha1, "leaf-sha1.p7"},
      {&CryptoMaterial::SignedByLeafSha384, "leaf-sha384.p7"},
      {&CryptoMaterial::SignedByLeafSha512, "leaf-sha512.p7"},
      {&CryptoMaterial::SignedByExpired, "expired.p7"},
      {&CryptoMaterial::SignedByCodeSigning, "codesigning.p7"},
      {&CryptoMaterial::SignedByLeafAndRoot, "two.p7"},
  };
  for (const auto &[Member, Name] : Files) {
    (*Material).*Member = ReadFileBytes(Directory / Name);
  }
  // A text listing of the same leaf.der that fills Leaf, so the offsets in it apply to those
  // bytes.
  Material->LeafAsn1 = ReadText(Directory / "leaf.asn1");
  return Material;
}

} // namespace

const CryptoMaterial &SharedCryptoMaterial() {
  // A local static is initialised once, even when threads race for it, so the slow key generation
  // is not repeated and the reference stays good until the process ends.
  static const std::unique_ptr<CryptoMaterial> Material = MakeMaterial();
  return *Material;
}

// Drops the ContentInfo wrapper and keeps the SignedData in it. The 19 bytes are the outer
// SEQUENCE's tag and length (4), the content type's object identifier (2 + 9) and the tag and
// length of the [0] element (4).
Bytes BareSignedData(const Bytes &ContentInfo) {
  constexpr size_t HeaderSize = 19;
  // The size is tested first, so the indexes below stay in range. 0x82 means that two length bytes
  // follow, as DER has it for 256 to 65535 bytes; a shorter or longer content has a header of
  // another size and is refused instead of cut in the wrong place.
  if (ContentInfo.size() <= HeaderSize || ContentInfo[0] != 0x30 || ContentInfo[1] != 0x82 ||
      ContentInfo[4] != 0x06 || ContentInfo[15] != 0xA0 || ContentInfo[16] != 0x82) {
    throw std::runtime_error("not a ContentInfo with two-byte lengths");
  }
  return Bytes(ContentInfo.begin() + HeaderSize, ContentInfo.end());
}
