// The certificate databases of the private authenticated variables: "certdb"
// for the non-volatile ones and "certdbv" for the volatile ones, both under
// CERT_DB_GUID. A database is a 32-bit total size (itself included) followed
// by one node per variable that records who first signed it: the variable's
// GUID, the node's size, the name's length in characters, the size of the
// signer's record, the name (no terminator) and the record, which this layer
// always writes as the 32-byte signer digest.
//
// The content is read back from the store and is untrusted: every node is
// checked to lie inside it before it is looked at.
#pragma once

#include "EfiGuid.h"
#include "EfiStatus.h"
#include "SecureBootVariables.h"
#include "VariableAttributes.h"
#include "base/ByteView.h"
#include "variable/crypto/CryptoServices.h"

namespace Ostrel {

struct CERT_DB_NODE {
  EFI_GUID VendorGuid;
  UINT32 CertNodeSize; // this header, the name and the signer's record
  UINT32 NameSize;     // characters, no terminator
  UINT32 CertDataSize;
};
static_assert(sizeof(CERT_DB_NODE) == 28);
static_assert(offsetof(CERT_DB_NODE, CertNodeSize) == 16);
static_assert(offsetof(CERT_DB_NODE, NameSize) == 20);
static_assert(offsetof(CERT_DB_NODE, CertDataSize) == 24);

inline constexpr UINTN CERT_DB_SIGNER_DIGEST_SIZE = SHA256_DIGEST_SIZE;

// The attributes of certdb, and of certdbv without EFI_VARIABLE_NON_VOLATILE.
inline constexpr UINT32 CERT_DB_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS |
    EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
inline constexpr UINT32 CERT_DB_VOLATILE_ATTRIBUTES =
    CERT_DB_ATTRIBUTES & ~EFI_VARIABLE_NON_VOLATILE;
static_assert(CERT_DB_ATTRIBUTES == 0x27 && CERT_DB_VOLATILE_ATTRIBUTES == 0x26);

// The database that holds the nodes of variables written with Attributes:
// certdb with EFI_VARIABLE_NON_VOLATILE, else certdbv.
struct CERT_DB_VARIABLE {
  const CHAR16 *Name;
  UINT32 Attributes;
};
constexpr CERT_DB_VARIABLE CertDbFor(UINT32 Attributes) {
  if (Attributes & EFI_VARIABLE_NON_VOLATILE) {
    return {CERT_DB_NAME, CERT_DB_ATTRIBUTES};
  }
  return {CERT_DB_VOLATILE_NAME, CERT_DB_VOLATILE_ATTRIBUTES};
}

// The content of the database for Attributes, in the store.
//   EFI_NOT_FOUND: it does not exist or holds nothing.
//   EFI_INVALID_PARAMETER: it is larger than any content this layer writes.
//   Else the lookup's status.
[[nodiscard]] EFI_STATUS ReadCertDb(UINT32 Attributes, ByteView *Content);

// The node of Name under Guid in Content. Any output may be NULL.
//   EFI_INVALID_PARAMETER: a NULL input, a content below 4 bytes or whose size
//   word differs from ContentSize, a node that does not lie inside it, or a
//   node of the GUID whose sizes do not add up.
//   EFI_NOT_FOUND: no such node.
[[nodiscard]] EFI_STATUS FindCertDbNode(const CHAR16 *Name, const EFI_GUID *Guid,
                                        const UINT8 *Content, UINTN ContentSize, UINTN *CertOffset,
                                        UINTN *CertDataSize, UINTN *NodeOffset, UINTN *NodeSize);

// The signer digest: SHA-256 over the subject commonName of SignerCert (UTF-8,
// no NUL) and the whole TBSCertificate of TopCert.
//   EFI_ABORTED: a certificate does not parse, has no commonName, or the digest fails.
[[nodiscard]] EFI_STATUS ComputeSignerDigest(ByteView SignerCert, ByteView TopCert,
                                             UINT8 (&Digest)[CERT_DB_SIGNER_DIGEST_SIZE]);

// The first certificate of a signer buffer from CryptoGetPkcs7Signers.
[[nodiscard]] bool FirstSignerCertificate(ByteView SignerBuffer, ByteView *Certificate);

// Records the signer of a new variable: a node with the signer digest of
// SignerCert and TopCert, appended to the database for Attributes.
//   EFI_SECURITY_VIOLATION: the variable has a node already, or the database
//   would outgrow its limit.
//   Else what reading the database, the digest or the write returns.
[[nodiscard]] EFI_STATUS AddCertDbNode(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                                       ByteView SignerCert, ByteView TopCert);

// Drops the node of Name under Guid from the database for Attributes.
//   EFI_SUCCESS: dropped, or the database holds no node at all.
//   EFI_INVALID_PARAMETER: Name or Guid NULL, or a content FindCertDbNode refuses.
//   EFI_NOT_FOUND: no database, an empty one, or no such node.
//   Else what reading the database or the write returns.
[[nodiscard]] EFI_STATUS RemoveCertDbNode(const CHAR16 *Name, const EFI_GUID *Guid,
                                          UINT32 Attributes);

// Drops every node of certdb whose variable is gone or is no longer
// time-based authenticated, one at a time, each from a fresh read. The walk
// ends at the first node that is not well formed, and a content larger than
// the limit is not walked at all.
//   EFI_NOT_FOUND: certdb does not exist or holds nothing.
//   EFI_OUT_OF_RESOURCES: no pool for a name.
//   Else what RemoveCertDbNode returns.
[[nodiscard]] EFI_STATUS RemoveOrphanCertDbNodes();

} // namespace Ostrel
