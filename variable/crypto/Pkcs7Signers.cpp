// The signers' certificates of a SignedData, in the signer buffer the
// certificate database and the private authenticated variables use.
#include <openssl/bio.h>
#include <openssl/x509.h>

#include <utility>

#include "base/CheckedMath.h"
#include "base/ScopeGuard.h"
#include "variable/crypto/Pkcs7SignedData.h"

namespace Ostrel {

namespace {

void WriteLittleEndian32(UINT8 *Bytes, UINTN Value) {
  for (UINTN Index = 0; Index < 4; Index++) {
    Bytes[Index] = static_cast<UINT8>(Value >> (8 * Index));
  }
}

// The certificate's DER, read back through a memory BIO into a buffer of
// exactly its length.
bool SerializeCertificate(X509 *Certificate, CryptoBuffer *Der, UINTN *Length) {
  BIO *Memory = BIO_new(BIO_s_mem());
  if (Memory == nullptr) {
    return false;
  }
  auto FreeMemory = ScopeExit([&] { BIO_free_all(Memory); });
  if (i2d_X509_bio(Memory, Certificate) != 1) {
    return false;
  }
  const size_t Pending = BIO_ctrl_pending(Memory);
  if (!IsCryptoLength(Pending) || !CryptoBuffer::Allocate(Pending, Der)) {
    return false;
  }
  if (BIO_read(Memory, Der->Get(), static_cast<int>(Pending)) != static_cast<int>(Pending)) {
    return false;
  }
  *Length = Pending;
  return true;
}

// A new buffer holding Stack's Size bytes, then Length and the Der bytes.
bool AppendEntry(CryptoBuffer *Stack, UINTN *Size, const UINT8 *Der, UINTN Length) {
  UINTN Grown = 0;
  if (!CheckedAdd<UINTN>(*Size, 4, &Grown) || !CheckedAdd<UINTN>(Grown, Length, &Grown)) {
    return false;
  }
  CryptoBuffer Larger;
  if (!CryptoBuffer::Allocate(Grown, &Larger)) {
    return false;
  }
  CopyMem(Larger.Get(), Stack->Get(), *Size);
  WriteLittleEndian32(Larger.Get() + *Size, Length);
  CopyMem(Larger.Get() + *Size + 4, Der, Length);
  *Stack = std::move(Larger);
  *Size = Grown;
  return true;
}

bool CollectSigners(const UINT8 *P7Data, UINTN P7Length, CryptoBuffer *Stack, UINTN *StackSize,
                    CryptoBuffer *Trusted, UINTN *TrustedSize) {
  PKCS7 *Pkcs7 = ParseSignedData(ByteView(P7Data, P7Length));
  if (Pkcs7 == nullptr) {
    return false;
  }
  auto FreePkcs7 = ScopeExit([&] { PKCS7_free(Pkcs7); });

  // Found by issuer and serial number among the certificates the message
  // carries; the message keeps owning them.
  STACK_OF(X509) *Signers = PKCS7_get0_signers(Pkcs7, nullptr, PKCS7_BINARY);
  if (Signers == nullptr) {
    return false;
  }
  auto FreeSigners = ScopeExit([&] { sk_X509_free(Signers); });

  if (!CryptoBuffer::Allocate(1, Stack)) {
    return false;
  }
  *StackSize = 1;
  UINTN Count = 0;
  UINTN LastEntry = 0;
  UINTN LastLength = 0;
  // Popped from the end: the last SignerInfo's certificate comes first.
  while (X509 *Signer = sk_X509_pop(Signers)) {
    CryptoBuffer Certificate;
    UINTN Length = 0;
    if (!SerializeCertificate(Signer, &Certificate, &Length)) {
      return false;
    }
    const UINTN Entry = *StackSize + 4;
    if (!AppendEntry(Stack, StackSize, Certificate.Get(), Length)) {
      return false;
    }
    LastEntry = Entry;
    LastLength = Length;
    Count++;
  }
  if (Count == 0) {
    return false;
  }
  Stack->Get()[0] = static_cast<UINT8>(Count);

  if (!CryptoBuffer::Allocate(LastLength, Trusted)) {
    return false;
  }
  CopyMem(Trusted->Get(), Stack->Get() + LastEntry, LastLength);
  *TrustedSize = LastLength;
  return true;
}

} // namespace

BOOLEAN CryptoGetPkcs7Signers(const UINT8 *P7Data, UINTN P7Length, UINT8 **CertStack,
                              UINTN *StackLength, UINT8 **TrustedCert, UINTN *CertLength) {
  if (CertStack == nullptr || StackLength == nullptr || TrustedCert == nullptr ||
      CertLength == nullptr) {
    return FALSE;
  }
  *CertStack = nullptr;
  *TrustedCert = nullptr;
  if (P7Data == nullptr || !IsCryptoLength(P7Length)) {
    return FALSE;
  }
  CryptoBuffer Stack;
  CryptoBuffer Trusted;
  UINTN StackSize = 0;
  UINTN TrustedSize = 0;
  if (!CollectSigners(P7Data, P7Length, &Stack, &StackSize, &Trusted, &TrustedSize)) {
    return FALSE;
  }
  *CertStack = static_cast<UINT8 *>(Stack.Release());
  *StackLength = StackSize;
  *TrustedCert = static_cast<UINT8 *>(Trusted.Release());
  *CertLength = TrustedSize;
  return TRUE;
}

VOID CryptoFreeSignerBuffer(VOID *Buffer) {
  CryptoFree(Buffer);
}

} // namespace Ostrel
