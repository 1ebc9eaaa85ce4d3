/*
 * Builds signed writes for UEFI authenticated variables and the signature lists such writes can
 * carry, and reads those lists back. A Signer loads a certificate and its private key once.
 * SignWrite then flattens a write with SignedBytes, has the Signer sign those bytes, and puts the
 * descriptor and signature in front of the payload. OpenSSL objects are held by owning pointers,
 * so a throw on the way out frees them. Files that cannot be used and failed signing end in
 * Host::Error, while the readers of variable contents report bad bytes through their results.
 */
#include "client/SecureBootSigning.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include "SignatureList.h"
#include "VariableAuthentication.h"
#include "VariableVendorGuids.h"

namespace MmClient {

namespace {

template <typename T, void (*Free)(T *)>
struct Deleter {
  void operator()(T *Object) const { Free(Object); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;

std::vector<uint8_t> ReadFile(const std::filesystem::path &Path) {
  std::ifstream File(Path, std::ios::binary);
  if (!File) {
    throw Host::Error("cannot read " + Path.string());
  }
  return {std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>()};
}

// The BIO reads Bytes in place without copying, so the bytes must outlive it.
BioPtr MemoryOf(std::span<const uint8_t> Bytes) {
  BioPtr Bio(BIO_new_mem_buf(Bytes.data(), static_cast<int>(Bytes.size())));
  if (!Bio) {
    throw Host::Error("out of memory");
  }
  return Bio;
}

X509Ptr ParseCertificate(std::span<const uint8_t> Bytes, const std::string &Source) {
  // PEM is tried first and DER only if that fails, so the caller need not say which form the file
  // has.
  X509Ptr Certificate(PEM_read_bio_X509(MemoryOf(Bytes).get(), nullptr, nullptr, nullptr));
  if (!Certificate) {
    // d2i_X509 moves the pointer it is given past what it parsed, hence a separate variable.
    const unsigned char *At = Bytes.data();
    Certificate.reset(d2i_X509(nullptr, &At, static_cast<long>(Bytes.size())));
  }
  if (!Certificate) {
    throw Host::Error(Source + " holds no certificate (PEM or DER)");
  }
  return Certificate;
}

std::vector<uint8_t> DerOf(X509 *Certificate) {
  // With a null output the encoder only returns the length; the second call writes the bytes and
  // advances At, so Der's own pointer is never handed over.
  const int Length = i2d_X509(Certificate, nullptr);
  if (Length <= 0) {
    throw Host::Error("cannot encode the certificate");
  }
  std::vector<uint8_t> Der(static_cast<size_t>(Length));
  unsigned char *At = Der.data();
  i2d_X509(Certificate, &At);
  return Der;
}

template <typename T>
void Append(std::vector<uint8_t> *Bytes, const T &Value) {
  const auto *At = reinterpret_cast<const uint8_t *>(&Value);
  Bytes->insert(Bytes->end(), At, At + sizeof(T));
}

} // namespace

// Defined here so that the OpenSSL types stay out of the header. The moves and destructor below
// are defaulted after it because destroying the unique_ptr needs the complete type.
struct Signer::State {
  X509Ptr Certificate;
  KeyPtr Key;
};

Signer::Signer(std::unique_ptr<State> Loaded) : Held(std::move(Loaded)) {}
Signer::Signer(Signer &&) noexcept = default;
Signer &Signer::operator=(Signer &&) noexcept = default;
Signer::~Signer() = default;

Signer Signer::FromFiles(const std::filesystem::path &Certificate,
                         const std::filesystem::path &PrivateKey) {
  auto Loaded = std::make_unique<State>();
  Loaded->Certificate = ParseCertificate(ReadFile(Certificate), Certificate.string());
  const std::vector<uint8_t> KeyBytes = ReadFile(PrivateKey);
  Loaded->Key.reset(PEM_read_bio_PrivateKey(MemoryOf(KeyBytes).get(), nullptr, nullptr, nullptr));
  if (!Loaded->Key) {
    throw Host::Error(PrivateKey.string() + " holds no private key in PEM (an unencrypted one)");
  }
  // Without this check a mismatched pair would still sign, and the result would fail only when
  // verified against the certificate.
  if (X509_check_private_key(Loaded->Certificate.get(), Loaded->Key.get()) != 1) {
    throw Host::Error(PrivateKey.string() + " is not the key of " + Certificate.string());
  }
  return Signer(std::move(Loaded));
}

std::vector<uint8_t> Signer::Sign(std::span<const uint8_t> Content) const {
  // The signature covers exactly the content's bytes: BINARY prevents line-end translation,
  // DETACHED keeps the content out of the result, and NOATTR signs the content's digest directly
  // instead of a set of attributes. PARTIAL leaves the structure open, so the signer can be added
  // with SHA-256 chosen explicitly before PKCS7_final digests the data.
  constexpr int Flags = PKCS7_BINARY | PKCS7_DETACHED | PKCS7_NOATTR | PKCS7_PARTIAL;
  Pkcs7Ptr Signed(PKCS7_sign(nullptr, nullptr, nullptr, nullptr, Flags));
  BioPtr Data = MemoryOf(Content);
  if (!Signed ||
      PKCS7_sign_add_signer(Signed.get(), Held->Certificate.get(), Held->Key.get(), EVP_sha256(),
                            Flags) == nullptr ||
      PKCS7_final(Signed.get(), Data.get(), Flags) != 1) {
    throw Host::Error("signing failed (is the key an RSA key?)");
  }
  // The SignedData itself, without the ContentInfo around it.
  const int Length = i2d_PKCS7_SIGNED(Signed->d.sign, nullptr);
  if (Length <= 0) {
    throw Host::Error("cannot encode the signature");
  }
  std::vector<uint8_t> Der(static_cast<size_t>(Length));
  unsigned char *At = Der.data();
  i2d_PKCS7_SIGNED(Signed->d.sign, &At);
  return Der;
}

std::vector<uint8_t> Signer::CertificateDer() const {
  return DerOf(Held->Certificate.get());
}

// The order and widths are fixed by the UEFI specification, and the verifier rebuilds the same
// sequence. The name goes in as UTF-16 without a terminator, so "db" gives 4 bytes.
std::vector<uint8_t> SignedBytes(const AuthenticatedWrite &Write) {
  std::vector<uint8_t> Bytes(Write.Name.size() * sizeof(char16_t));
  std::memcpy(Bytes.data(), Write.Name.data(), Bytes.size());
  Append(&Bytes, Write.Guid);
  Append(&Bytes, Write.Attributes);
  Append(&Bytes, Write.Time);
  Bytes.insert(Bytes.end(), Write.Payload.begin(), Write.Payload.end());
  return Bytes;
}

std::vector<uint8_t> SignWrite(const AuthenticatedWrite &Write, const Signer &By) {
  const std::vector<uint8_t> Signature = By.Sign(SignedBytes(Write));
  EFI_VARIABLE_AUTHENTICATION_2 Descriptor = {};
  // Must be the time that SignedBytes included, or the signature will not verify.
  Descriptor.TimeStamp = Write.Time;
  // Counts the certificate header and the signature, but neither the time stamp before them nor
  // the payload after them; a reader finds the payload's start from it.
  Descriptor.AuthInfo.Hdr.dwLength =
      static_cast<uint32_t>(sizeof(WIN_CERTIFICATE_UEFI_GUID) + Signature.size());
  Descriptor.AuthInfo.Hdr.wRevision = WIN_CERT_REVISION;
  Descriptor.AuthInfo.Hdr.wCertificateType = WIN_CERT_TYPE_EFI_GUID;
  Descriptor.AuthInfo.CertType = EFI_CERT_TYPE_PKCS7_GUID;
  std::vector<uint8_t> Data;
  Append(&Data, Descriptor);
  Data.insert(Data.end(), Signature.begin(), Signature.end());
  Data.insert(Data.end(), Write.Payload.begin(), Write.Payload.end());
  return Data;
}

EFI_TIME CurrentTime() {
  const std::time_t Now = std::time(nullptr);
  std::tm Utc = {};
  gmtime_r(&Now, &Utc);
  EFI_TIME Time = {};
  // tm counts years from 1900 and months from 0: 124 and 4 become 2024 and 5. The fields not set
  // here stay zero, as authenticated variables require.
  Time.Year = static_cast<UINT16>(Utc.tm_year + 1900);
  Time.Month = static_cast<UINT8>(Utc.tm_mon + 1);
  Time.Day = static_cast<UINT8>(Utc.tm_mday);
  Time.Hour = static_cast<UINT8>(Utc.tm_hour);
  Time.Minute = static_cast<UINT8>(Utc.tm_min);
  Time.Second = static_cast<UINT8>(Utc.tm_sec);
  return Time;
}

EFI_TIME ParseTime(std::string_view Text) {
  unsigned Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  char Separator = 0;
  int Used = 0;
  const std::string Copy(Text);
  // %n stores how many characters were consumed and is not counted in the 7. Comparing it with the
  // length rejects trailing text: "2024-05-31 23:59:00" uses all 19, but a "Z" added makes the
  // size 20.
  if (std::sscanf(Copy.c_str(), "%4u-%2u-%2u%c%2u:%2u:%2u%n", &Year, &Month, &Day, &Separator,
                  &Hour, &Minute, &Second, &Used) != 7 ||
      static_cast<size_t>(Used) != Copy.size() || (Separator != ' ' && Separator != 'T') ||
      Year < 1900 || Month < 1 || Month > 12 || Day < 1 || Day > 31 || Hour > 23 || Minute > 59 ||
      Second > 59) {
    throw Host::Error("'" + Copy + "' is not a time like 2024-05-31 23:59:00");
  }
  EFI_TIME Time = {};
  Time.Year = static_cast<UINT16>(Year);
  Time.Month = static_cast<UINT8>(Month);
  Time.Day = static_cast<UINT8>(Day);
  Time.Hour = static_cast<UINT8>(Hour);
  Time.Minute = static_cast<UINT8>(Minute);
  Time.Second = static_cast<UINT8>(Second);
  return Time;
}

std::string TimeText(const EFI_TIME &Time) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "%04u-%02u-%02u %02u:%02u:%02u", unsigned{Time.Year},
                unsigned{Time.Month}, unsigned{Time.Day}, unsigned{Time.Hour},
                unsigned{Time.Minute}, unsigned{Time.Second});
  return Text;
}

// Makes a list with a single entry, owner first and then the DER bytes. Entries of one list share
// one SignatureSize, so certificates of different lengths need lists of their own, which can be
// concatenated.
std::vector<uint8_t> CertificateList(std::span<const uint8_t> Certificate, const EFI_GUID &Owner) {
  EFI_SIGNATURE_LIST Header = {};
  Header.SignatureType = EFI_CERT_X509_GUID;
  Header.SignatureSize = static_cast<UINT32>(sizeof(EFI_SIGNATURE_DATA) + Certificate.size());
  Header.SignatureListSize = static_cast<UINT32>(sizeof(Header) + Header.SignatureSize);
  std::vector<uint8_t> List;
  Append(&List, Header);
  Append(&List, Owner);
  List.insert(List.end(), Certificate.begin(), Certificate.end());
  return List;
}

std::vector<uint8_t> ReadCertificate(const std::filesystem::path &Path) {
  return DerOf(ParseCertificate(ReadFile(Path), Path.string()).get());
}

SignatureListing ReadSignatureLists(std::span<const uint8_t> Lists) {
  SignatureListing Listing;
  size_t Offset = 0;
  // Offset never passes the end, so the subtraction cannot wrap.
  while (Lists.size() - Offset >= sizeof(EFI_SIGNATURE_LIST)) {
    EFI_SIGNATURE_LIST Header;
    std::memcpy(&Header, Lists.data() + Offset, sizeof(Header));
    const size_t Remaining = Lists.size() - Offset;
    // A size below the header's, zero included, could keep the loop from advancing properly, and
    // one above Remaining would read past the input. Reading stops here, since the next list
    // cannot be located.
    if (Header.SignatureListSize < sizeof(Header) || Header.SignatureListSize > Remaining) {
      break;
    }
    const size_t First = sizeof(Header) + size_t{Header.SignatureHeaderSize};
    // A list whose inner sizes do not fit yields no entries but is still stepped over, and does
    // not count as Unread. The lower bound on SignatureSize also keeps the inner loop moving.
    if (Header.SignatureSize >= sizeof(EFI_SIGNATURE_DATA) && First <= Header.SignatureListSize) {
      // At stays within the list. With a 28-byte header, no extra header, entries of 48 and a list
      // size of 124, entries are read at 28 and 76; at 124 nothing is left.
      for (size_t At = First; Header.SignatureListSize - At >= Header.SignatureSize;
           At += Header.SignatureSize) {
        SignatureEntry Entry;
        Entry.Type = Header.SignatureType;
        std::memcpy(&Entry.Owner, Lists.data() + Offset + At, sizeof(EFI_GUID));
        const uint8_t *Data = Lists.data() + Offset + At + sizeof(EFI_SIGNATURE_DATA);
        Entry.Data.assign(Data, Data + (Header.SignatureSize - sizeof(EFI_SIGNATURE_DATA)));
        Listing.Signatures.push_back(std::move(Entry));
      }
    }
    Offset += Header.SignatureListSize;
  }
  // Zero when the lists fill the input exactly; otherwise the bytes from the first unusable
  // header, or a tail too short for one.
  Listing.Unread = Lists.size() - Offset;
  return Listing;
}

// Returns an empty string when the bytes do not parse as DER or the name cannot be printed.
std::string CertificateSubject(std::span<const uint8_t> Certificate) {
  const unsigned char *At = Certificate.data();
  X509Ptr Parsed(d2i_X509(nullptr, &At, static_cast<long>(Certificate.size())));
  if (!Parsed) {
    return {};
  }
  BioPtr Out(BIO_new(BIO_s_mem()));
  // RFC 2253 escapes what is not printable ASCII: a subject read from a
  // variable cannot drive the terminal.
  if (!Out ||
      X509_NAME_print_ex(Out.get(), X509_get_subject_name(Parsed.get()), 0, XN_FLAG_RFC2253) < 0) {
    return {};
  }
  char *Text = nullptr;
  const long Length = BIO_get_mem_data(Out.get(), &Text);
  // Text points into the BIO's own memory and has no terminator to rely on, so it is copied by
  // length before Out is freed.
  return std::string(Text, static_cast<size_t>(Length));
}

// Names match case-sensitively; for any other name *Guid is left as it was.
bool KeyVariableGuid(std::u16string_view Name, EFI_GUID *Guid) {
  if (Name == u"PK" || Name == u"KEK") {
    *Guid = EFI_GLOBAL_VARIABLE;
    return true;
  }
  if (Name == u"db" || Name == u"dbx" || Name == u"dbt") {
    *Guid = EFI_IMAGE_SECURITY_DATABASE_GUID;
    return true;
  }
  return false;
}

} // namespace MmClient
