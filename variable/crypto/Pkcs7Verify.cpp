// PKCS#7 SignedData verification against one trusted certificate.
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/ScopeGuard.h"
#include "variable/crypto/Pkcs7SignedData.h"

namespace Ostrel {

namespace {

// The digests a SignedData may name, registered on every call so that a
// lookup by name finds them whatever OpenSSL's tables held before.
bool RegisterDigests() {
  return EVP_add_digest(EVP_md5()) == 1 && EVP_add_digest(EVP_sha1()) == 1 &&
         EVP_add_digest(EVP_sha256()) == 1 && EVP_add_digest(EVP_sha384()) == 1 &&
         EVP_add_digest(EVP_sha512()) == 1 && EVP_add_digest_alias("RSA-SHA1", "RSA-SHA1-2") == 1;
}

// The trusted certificate need not be self-signed, and validity dates are
// ignored: the partition has no trustworthy clock.
constexpr unsigned long STORE_FLAGS = X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME;
static_assert(STORE_FLAGS == 0x280000);

} // namespace

BOOLEAN CryptoVerifyPkcs7(const UINT8 *P7Data, UINTN P7Length, const UINT8 *TrustedCert,
                          UINTN CertLength, const UINT8 *InData, UINTN DataLength) {
  if (P7Data == nullptr || TrustedCert == nullptr || InData == nullptr ||
      !IsCryptoLength(P7Length) || !IsCryptoLength(CertLength) || !IsCryptoLength(DataLength)) {
    return FALSE;
  }
  if (!RegisterDigests()) {
    return FALSE;
  }

  PKCS7 *Pkcs7 = ParseSignedData(ByteView(P7Data, P7Length));
  if (Pkcs7 == nullptr) {
    return FALSE;
  }
  auto FreePkcs7 = ScopeExit([&] { PKCS7_free(Pkcs7); });

  const unsigned char *Cursor = TrustedCert;
  X509 *Trusted = d2i_X509(nullptr, &Cursor, static_cast<long>(CertLength));
  if (Trusted == nullptr) {
    return FALSE;
  }
  auto FreeTrusted = ScopeExit([&] { X509_free(Trusted); });

  X509_STORE *Store = X509_STORE_new();
  if (Store == nullptr) {
    return FALSE;
  }
  auto FreeStore = ScopeExit([&] { X509_STORE_free(Store); });
  if (X509_STORE_add_cert(Store, Trusted) != 1) {
    return FALSE;
  }

  BIO *Data = BIO_new_mem_buf(InData, static_cast<int>(DataLength));
  if (Data == nullptr) {
    return FALSE;
  }
  auto FreeData = ScopeExit([&] { BIO_free_all(Data); });

  // Purpose any: no key usage or extended key usage is asked of a signer.
  if (X509_STORE_set_flags(Store, STORE_FLAGS) != 1 ||
      X509_STORE_set_purpose(Store, X509_PURPOSE_ANY) != 1) {
    return FALSE;
  }
  return PKCS7_verify(Pkcs7, nullptr, Store, Data, nullptr, PKCS7_BINARY) == 1 ? TRUE : FALSE;
}

} // namespace Ostrel
