// What a new value of a secure-boot key variable must look like.
#include "base/CheckedMath.h"
#include "variable/auth/KeyVariables.h"
#include "variable/auth/SignatureListWalk.h"
#include "variable/auth/SignatureLists.h"
#include "variable/auth/SignatureTypes.h"
#include "variable/crypto/CryptoServices.h"

namespace Ostrel {

namespace {

// The certificate of an X.509 list is the data of its first signature, and
// it must lie inside the list: a list without a signature has none.
[[nodiscard]] EFI_STATUS CheckFirstCertificate(const SIGNATURE_LIST_ENTRY &Entry) {
  const UINT32 SignatureSize = Entry.Header.SignatureSize;
  if (SignatureSize < SIGNATURE_OWNER_SIZE ||
      static_cast<INT32>(SignatureSize - SIGNATURE_OWNER_SIZE) < 0) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN CertOffset = 0;
  if (!CheckedAdd<UINTN>(SIGNATURE_LIST_HEADER_SIZE + SIGNATURE_OWNER_SIZE,
                         Entry.Header.SignatureHeaderSize, &CertOffset)) {
    return EFI_INVALID_PARAMETER;
  }
  ByteView Certificate;
  RETURN_IF_ERROR(Entry.List.Slice(CertOffset, SignatureSize - SIGNATURE_OWNER_SIZE, &Certificate));
  return CryptoCertHasRsaKey(Certificate.Bytes(), Certificate.Length()) ? EFI_SUCCESS
                                                                        : EFI_INVALID_PARAMETER;
}

// One list's rules; *Signatures receives how many it holds.
[[nodiscard]] EFI_STATUS CheckList(const SIGNATURE_LIST_ENTRY &Entry, UINTN *Signatures) {
  const EFI_SIGNATURE_LIST &Header = Entry.Header;
  const SIGNATURE_TYPE *Row = FindSignatureType(Header.SignatureType);
  if (Row == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Row->DataSize != SIGNATURE_SIZE_NOT_FIXED &&
      Header.SignatureSize != SIGNATURE_OWNER_SIZE + Row->DataSize) {
    return EFI_INVALID_PARAMETER;
  }
  if (Row->HeaderSize != SIGNATURE_SIZE_NOT_FIXED &&
      Header.SignatureHeaderSize != Row->HeaderSize) {
    return EFI_INVALID_PARAMETER;
  }
  if (SameGuid(Header.SignatureType, EFI_CERT_X509_GUID)) {
    RETURN_IF_ERROR(CheckFirstCertificate(Entry));
  }
  UINT32 Headers = 0;
  if (!CheckedAdd<UINT32>(SIGNATURE_LIST_HEADER_SIZE, Header.SignatureHeaderSize, &Headers) ||
      Header.SignatureListSize < Headers || Header.SignatureSize == 0 ||
      (Header.SignatureListSize - Headers) % Header.SignatureSize != 0) {
    return EFI_INVALID_PARAMETER;
  }
  *Signatures = (Header.SignatureListSize - Headers) / Header.SignatureSize;
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS ValidateSignatureLists(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                  const VOID *Lists, UINTN ListsSize) {
  const bool PlatformKey = IsPlatformKeyVariable(VariableName, VendorGuid);
  if (!PlatformKey && !IsKeyDatabaseVariable(VariableName, VendorGuid)) {
    return EFI_SUCCESS;
  }
  if (Lists == nullptr && ListsSize != 0) {
    return EFI_INVALID_PARAMETER;
  }

  SignatureListWalk Walk(ByteView(Lists, ListsSize));
  UINTN Total = 0;
  for (SIGNATURE_LIST_ENTRY Entry; Walk.Next(&Entry);) {
    UINTN Signatures = 0;
    RETURN_IF_ERROR(CheckList(Entry, &Signatures));
    if (!CheckedAdd<UINTN>(Total, Signatures, &Total)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // Trailing bytes, a header cut short or a list longer than the data.
  if (Walk.Remaining() != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (PlatformKey && Total > 1) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

} // namespace Ostrel
