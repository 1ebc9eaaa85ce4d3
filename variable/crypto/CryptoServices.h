// The certificate and signature operations of the authenticated variables,
// as thin wrappers over OpenSSL, and the allocator through which OpenSSL takes
// every byte it uses from MM pool.
//
// Every byte handed in (signatures, certificates, signed data) comes from the
// caller of SetVariable or from the store, and is read only within the length
// given. Lengths are 32-bit values taken as signed: a length above 0x7FFFFFFF
// is negative and fails the operation. The operations keep no state between
// calls and free every OpenSSL object before they return; they report failure
// only as FALSE (or NULL), whatever went wrong. All calls come from the
// partition's one request thread.
#pragma once

#include "EfiStatus.h"

namespace Ostrel {

// Binds OpenSSL's allocation, reallocation and free calls to CryptoAlloc,
// CryptoRealloc and CryptoFree, then initialises OpenSSL so that it reads no
// configuration file and no environment variable and loads no provider or
// engine from disk. The image's entry runs it once, after its prologue has set
// gMmst and before anything else calls OpenSSL; a second call changes nothing.
//   EFI_SUCCESS: bound and initialised.
//   EFI_ALREADY_STARTED: OpenSSL allocated memory before the binding, so its
//                        allocator can no longer be changed.
//   EFI_OUT_OF_RESOURCES: OpenSSL could not set up its tables in MM pool.
[[nodiscard]] EFI_STATUS CryptoInitialize();

// OpenSSL's memory: MM pool blocks carrying a 12-byte "cmhd" header.
// CryptoAlloc returns NULL when the pool refuses. CryptoRealloc of NULL
// allocates, to size 0 frees and returns NULL, and otherwise moves the block,
// keeping min(old size, Size) bytes; when the new block cannot be had it
// returns NULL and the old block stays valid. CryptoFree accepts NULL.
VOID *CryptoAlloc(UINTN Size);
VOID *CryptoRealloc(VOID *Ptr, UINTN Size);
VOID CryptoFree(VOID *Ptr);

// TRUE when P7Data is a DER PKCS#7 SignedData, bare or inside its
// ContentInfo, whose signatures cover InData (detached content) and whose
// every signer chains to TrustedCert. Validity dates and key usages play no
// part, and TrustedCert need not be a root.
BOOLEAN CryptoVerifyPkcs7(const UINT8 *P7Data, UINTN P7Length, const UINT8 *TrustedCert,
                          UINTN CertLength, const UINT8 *InData, UINTN DataLength);

// The signers' certificates of a SignedData. On success *CertStack is a new
// signer buffer of *StackLength bytes: a count byte (the number of
// certificates modulo 256), then for each certificate a 4-byte little-endian
// length and its DER, the last SignerInfo's first; *TrustedCert is a new copy
// of *CertLength bytes of the first SignerInfo's certificate. On failure both
// pointers are NULL. Free both with CryptoFreeSignerBuffer.
BOOLEAN CryptoGetPkcs7Signers(const UINT8 *P7Data, UINTN P7Length, UINT8 **CertStack,
                              UINTN *StackLength, UINT8 **TrustedCert, UINTN *CertLength);
VOID CryptoFreeSignerBuffer(VOID *Buffer);

inline constexpr UINTN CRYPTO_COMMON_NAME_SIZE = 128;

// The subject's first commonName as UTF-8, cut to 127 bytes and
// NUL-terminated. FALSE when the certificate does not parse, has no
// commonName or the name cannot be converted; Name is then left as it was.
BOOLEAN CryptoGetCertCommonName(const UINT8 *Cert, UINTN CertSize,
                                CHAR8 (&Name)[CRYPTO_COMMON_NAME_SIZE]);

// The TBSCertificate element of a DER certificate, its tag and length bytes
// included: *Tbs points into Cert.
BOOLEAN CryptoGetCertTbs(const UINT8 *Cert, UINTN CertSize, const UINT8 **Tbs, UINTN *TbsSize);

// TRUE when the certificate parses and carries an RSA public key.
BOOLEAN CryptoCertHasRsaKey(const UINT8 *Cert, UINTN CertSize);

// SHA-256 over a caller-owned context of SHA256_CONTEXT_SIZE bytes, which the
// authentication layer allocates once and reuses for every digest. Update
// fails for a NULL buffer with a non-zero length; Finish writes 32 bytes.
inline constexpr UINTN SHA256_CONTEXT_SIZE = 112;
inline constexpr UINTN SHA256_DIGEST_SIZE = 32;
BOOLEAN CryptoSha256Start(VOID *Context);
BOOLEAN CryptoSha256Update(VOID *Context, const VOID *Data, UINTN DataSize);
BOOLEAN CryptoSha256Finish(VOID *Context, UINT8 (&Digest)[SHA256_DIGEST_SIZE]);

} // namespace Ostrel
