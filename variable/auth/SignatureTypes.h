// The signature types a key variable may hold, with the list header size and
// the signature data size each one fixes. A size marked SIGNATURE_SIZE_NOT_FIXED
// is whatever the list says (an X.509 certificate is as long as its DER).
#pragma once

#include "SignatureList.h"

namespace Ostrel {

inline constexpr UINT32 SIGNATURE_SIZE_NOT_FIXED = 0xFFFFFFFFu;

struct SIGNATURE_TYPE {
  EFI_GUID Type;
  UINT32 HeaderSize; // SignatureHeaderSize
  UINT32 DataSize;   // SignatureSize without the 16-byte owner
};

// Searched in this order.
inline constexpr SIGNATURE_TYPE SIGNATURE_TYPE_TABLE[] = {
    {EFI_CERT_SHA256_GUID, 0, 32},
    {EFI_CERT_RSA2048_GUID, 0, 256},
    {EFI_CERT_RSA2048_SHA256_GUID, 0, 256},
    {EFI_CERT_SHA1_GUID, 0, 20},
    {EFI_CERT_RSA2048_SHA1_GUID, 0, 256},
    {EFI_CERT_X509_GUID, 0, SIGNATURE_SIZE_NOT_FIXED},
    {EFI_CERT_SHA224_GUID, 0, 28},
    {EFI_CERT_SHA384_GUID, 0, 48},
    {EFI_CERT_SHA512_GUID, 0, 64},
    {EFI_CERT_X509_SHA256_GUID, 0, 48}, // digest and time of revocation
    {EFI_CERT_X509_SHA384_GUID, 0, 64},
    {EFI_CERT_X509_SHA512_GUID, 0, 80},
};
static_assert(sizeof(SIGNATURE_TYPE_TABLE) / sizeof(SIGNATURE_TYPE) == 12);

constexpr bool SameGuid(const EFI_GUID &First, const EFI_GUID &Second) {
  for (UINTN Index = 0; Index < 8; Index++) {
    if (First.Data4[Index] != Second.Data4[Index]) {
      return false;
    }
  }
  return First.Data1 == Second.Data1 && First.Data2 == Second.Data2 && First.Data3 == Second.Data3;
}

// A lookup by type finds one row: no type is listed twice.
constexpr bool TypesAreUnique() {
  for (const SIGNATURE_TYPE &Row : SIGNATURE_TYPE_TABLE) {
    UINTN Seen = 0;
    for (const SIGNATURE_TYPE &Other : SIGNATURE_TYPE_TABLE) {
      Seen += SameGuid(Row.Type, Other.Type) ? 1u : 0u;
    }
    if (Seen != 1) {
      return false;
    }
  }
  return true;
}
static_assert(TypesAreUnique());

// The row of Type, or NULL when the type is not accepted.
const SIGNATURE_TYPE *FindSignatureType(const EFI_GUID &Type);

} // namespace Ostrel
