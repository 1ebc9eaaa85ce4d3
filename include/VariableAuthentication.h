// The descriptor that opens the data of a time-based authenticated write: the
// time stamp of the write, then a certificate of type EFI GUID whose data is a
// DER PKCS#7 SignedData over the variable's name, GUID, attributes, that time
// stamp and the new value. The new value (the payload) follows the
// certificate. Every field comes from whoever made the write.
#pragma once

#include "EfiGuid.h"
#include "EfiTime.h"

struct WIN_CERTIFICATE {
  UINT32 dwLength; // the whole certificate, this header included
  UINT16 wRevision;
  UINT16 wCertificateType;
};
static_assert(sizeof(WIN_CERTIFICATE) == 8);
static_assert(offsetof(WIN_CERTIFICATE, wRevision) == 4);
static_assert(offsetof(WIN_CERTIFICATE, wCertificateType) == 6);

inline constexpr UINT16 WIN_CERT_REVISION = 0x0200;
inline constexpr UINT16 WIN_CERT_TYPE_EFI_GUID = 0x0EF1;

// A certificate whose type is named by a GUID; CertData follows CertType.
struct WIN_CERTIFICATE_UEFI_GUID {
  WIN_CERTIFICATE Hdr;
  EFI_GUID CertType;
};
static_assert(sizeof(WIN_CERTIFICATE_UEFI_GUID) == 24);
static_assert(offsetof(WIN_CERTIFICATE_UEFI_GUID, CertType) == 8);

// CertData is a PKCS#7 SignedData.
inline constexpr EFI_GUID EFI_CERT_TYPE_PKCS7_GUID = {
    0x4AAFD29D, 0x68DF, 0x49EE, {0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7}};

struct EFI_VARIABLE_AUTHENTICATION_2 {
  EFI_TIME TimeStamp;
  WIN_CERTIFICATE_UEFI_GUID AuthInfo;
};
static_assert(sizeof(EFI_VARIABLE_AUTHENTICATION_2) == 40);
static_assert(offsetof(EFI_VARIABLE_AUTHENTICATION_2, AuthInfo) == 16);
static_assert(offsetof(EFI_VARIABLE_AUTHENTICATION_2, AuthInfo.Hdr.wCertificateType) == 22);
static_assert(offsetof(EFI_VARIABLE_AUTHENTICATION_2, AuthInfo.CertType) == 24);

// A write with EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, the counter-based
// kind this service does not verify, is taken only as its descriptor alone:
// exactly this many bytes.
inline constexpr UINTN COUNTER_BASED_DESCRIPTOR_SIZE = 0x230;
