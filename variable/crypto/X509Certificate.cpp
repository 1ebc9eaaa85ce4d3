// What the authentication layer reads from a single DER certificate.
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "base/BaseMemory.h"
#include "base/ScopeGuard.h"
#include "variable/crypto/CryptoBuffer.h"

namespace Ostrel {

namespace {

// Parses exactly one certificate from at most CertSize bytes.
X509 *ParseCertificate(const UINT8 *Cert, UINTN CertSize) {
  if (Cert == nullptr || !IsCryptoLength(CertSize)) {
    return nullptr;
  }
  // d2i_X509 moves the pointer it is given past what it parsed, so it gets a local one.
  const unsigned char *Cursor = Cert;
  return d2i_X509(nullptr, &Cursor, static_cast<long>(CertSize));
}

constexpr int ASN1_GET_OBJECT_ERROR = 0x80;
constexpr int ASN1_INDEFINITE_LENGTH = 0x01;

// One DER header at *Cursor, within Limit bytes: a definite-length SEQUENCE.
// On success *Cursor is at its contents and *Length is their size.
bool ReadSequenceHeader(const unsigned char **Cursor, long Limit, long *Length) {
  int Tag = 0;
  int Class = 0;
  // The error bit is also set when the declared length runs past Limit, so on success the contents
  // fit in the bytes given.
  const int Flags = ASN1_get_object(Cursor, Length, &Tag, &Class, Limit);
  return (Flags & (ASN1_GET_OBJECT_ERROR | ASN1_INDEFINITE_LENGTH)) == 0 &&
         (Flags & V_ASN1_CONSTRUCTED) != 0 && Class == V_ASN1_UNIVERSAL && Tag == V_ASN1_SEQUENCE;
}

} // namespace

BOOLEAN CryptoGetCertCommonName(const UINT8 *Cert, UINTN CertSize,
                                CHAR8 (&Name)[CRYPTO_COMMON_NAME_SIZE]) {
  X509 *Certificate = ParseCertificate(Cert, CertSize);
  if (Certificate == nullptr) {
    return FALSE;
  }
  auto FreeCertificate = ScopeExit([&] { X509_free(Certificate); });
  const X509_NAME *Subject = X509_get_subject_name(Certificate);
  if (Subject == nullptr) {
    return FALSE;
  }
  // Starting from -1 includes the first entry, so the first common name in the subject's order is
  // taken when there are several.
  const int Index = X509_NAME_get_index_by_NID(Subject, NID_commonName, -1);
  if (Index < 0) {
    return FALSE;
  }
  const X509_NAME_ENTRY *Entry = X509_NAME_get_entry(Subject, Index);
  if (Entry == nullptr) {
    return FALSE;
  }
  const ASN1_STRING *Data = X509_NAME_ENTRY_get_data(Entry);
  if (Data == nullptr) {
    return FALSE;
  }
  unsigned char *Utf8 = nullptr;
  // The conversion allocates Utf8 and returns its length in bytes; a negative result leaves
  // nothing to free, so the guard comes after the check.
  const int Length = ASN1_STRING_to_UTF8(&Utf8, Data);
  if (Length < 0) {
    return FALSE;
  }
  auto FreeUtf8 = ScopeExit([&] { OPENSSL_free(Utf8); });
  // A longer name is cut to leave room for the terminator; the limit counts UTF-8 bytes, not
  // characters.
  const UINTN Kept = static_cast<UINTN>(Length) < CRYPTO_COMMON_NAME_SIZE - 1
                         ? static_cast<UINTN>(Length)
                         : CRYPTO_COMMON_NAME_SIZE - 1;
  CopyMem(Name, Utf8, Kept);
  Name[Kept] = '\0';
  return TRUE;
}

// *Tbs points into Cert itself, so Cert must outlive it; both outputs are written only on success.
BOOLEAN CryptoGetCertTbs(const UINT8 *Cert, UINTN CertSize, const UINT8 **Tbs, UINTN *TbsSize) {
  if (Cert == nullptr || Tbs == nullptr || TbsSize == nullptr || !IsCryptoLength(CertSize)) {
    return FALSE;
  }
  const unsigned char *Cursor = Cert;
  long OuterLength = 0;
  if (!ReadSequenceHeader(&Cursor, static_cast<long>(CertSize), &OuterLength)) {
    return FALSE;
  }
  // The first element of the certificate, bounded by the certificate's contents.
  const unsigned char *Start = Cursor;
  long InnerLength = 0;
  // With a certificate starting 30 82 03 00 30 82 02 00, Start is at offset 4, the inner header
  // takes 4 bytes and InnerLength is 512, so *TbsSize becomes 516.
  if (!ReadSequenceHeader(&Cursor, OuterLength, &InnerLength)) {
    return FALSE;
  }
  *Tbs = Start;
  *TbsSize = static_cast<UINTN>(Cursor - Start) + static_cast<UINTN>(InnerLength);
  return TRUE;
}

BOOLEAN CryptoCertHasRsaKey(const UINT8 *Cert, UINTN CertSize) {
  X509 *Certificate = ParseCertificate(Cert, CertSize);
  if (Certificate == nullptr) {
    return FALSE;
  }
  auto FreeCertificate = ScopeExit([&] { X509_free(Certificate); });
  EVP_PKEY *Key = X509_get_pubkey(Certificate);
  if (Key == nullptr) {
    return FALSE;
  }
  auto FreeKey = ScopeExit([&] { EVP_PKEY_free(Key); });
  if (EVP_PKEY_id(Key) != EVP_PKEY_RSA) {
    return FALSE;
  }
  // Borrowed from Key, so it gets no guard of its own.
  const RSA *Rsa = EVP_PKEY_get0_RSA(Key);
  if (Rsa == nullptr) {
    return FALSE;
  }
  // The copy only tests that the public key can be duplicated; the caller gets just the yes or no.
  RSA *Duplicate = RSAPublicKey_dup(Rsa);
  if (Duplicate == nullptr) {
    return FALSE;
  }
  RSA_free(Duplicate);
  return TRUE;
}

} // namespace Ostrel
