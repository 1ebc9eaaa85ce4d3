/*
 * Holds the working state of the authentication layer and the small helpers for reaching variables
 * and taking signed data apart. FindAuthVariable and WriteAuthVariable pack their arguments into a
 * view and pass it to the table in gAuthServices, which must be set before they or CertDbLimit
 * run. ReadTimeBasedWrite needs no table and leaves pointers into the caller's buffer.
 */
#include "variable/auth/AuthLayer.h"

#include "VariableAuthentication.h"
#include "base/BaseMemory.h"

namespace Ostrel {

constinit UINT32 gPlatformMode = PLATFORM_MODE_SETUP;
constinit UINT8 gVendorKeysState = VENDOR_KEYS_UNCHANGED;
constinit VOID *gSha256Context = nullptr;
constinit UINT8 *gCertDbWork = nullptr;

namespace {

// The certificate header that dwLength covers at least.
constexpr UINTN CERTIFICATE_HEADER_SIZE = sizeof(WIN_CERTIFICATE_UEFI_GUID);
// The time stamp's 16 bytes come first, and dwLength counts from here, not from the start of the
// data.
constexpr UINTN CERTIFICATE_OFFSET = offsetof(EFI_VARIABLE_AUTHENTICATION_2, AuthInfo);

} // namespace

UINTN CertDbLimit() {
  // The largest authenticated data but for the 16 bytes of a time stamp.
  return gAuthServices->MaxAuthDataSize - sizeof(EFI_TIME);
}

EFI_STATUS FindAuthVariable(const CHAR16 *Name, const EFI_GUID *Guid, AUTH_VARIABLE_VIEW *View) {
  *View = {};
  View->VariableName = Name;
  View->VendorGuid = Guid;
  return gAuthServices->FindVariable(Name, Guid, View);
}

EFI_STATUS WriteAuthVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes,
                             VOID *Data, UINTN Size, EFI_TIME *TimeStamp) {
  AUTH_VARIABLE_VIEW View = {};
  View.VariableName = Name;
  View.VendorGuid = Guid;
  View.Attributes = Attributes;
  View.DataSize = Size;
  View.Data = Data;
  View.TimeStamp = TimeStamp;
  return gAuthServices->UpdateVariable(&View);
}

UINTN NameLength(const CHAR16 *Name) {
  UINTN Length = 0;
  while (Name[Length] != 0) {
    Length++;
  }
  return Length;
}

EFI_STATUS ReadTimeBasedWrite(VOID *Data, UINTN DataSize, TIME_BASED_WRITE *Write) {
  const ByteView Bytes(Data, DataSize);
  EFI_VARIABLE_AUTHENTICATION_2 Descriptor;
  if (EFI_ERROR(Bytes.Read(0, &Descriptor))) {
    return EFI_SECURITY_VIOLATION;
  }
  const UINT32 Length = Descriptor.AuthInfo.Hdr.dwLength;
  // Both bounds must hold before the subtractions below, which would otherwise wrap. With 100
  // bytes of data and dwLength 40, the signature takes the 16 bytes at offset 40 and the payload
  // the 44 bytes at offset 56.
  if (Length < CERTIFICATE_HEADER_SIZE || !Bytes.Contains(CERTIFICATE_OFFSET, Length)) {
    return EFI_SECURITY_VIOLATION;
  }
  auto *Start = static_cast<UINT8 *>(Data);
  Write->TimeStamp = Descriptor.TimeStamp;
  Write->CertificateLength = Length;
  Write->CertificateType = Descriptor.AuthInfo.Hdr.wCertificateType;
  Write->CertType = Descriptor.AuthInfo.CertType;
  Write->SigData = Start + sizeof(EFI_VARIABLE_AUTHENTICATION_2);
  Write->SigDataSize = Length - CERTIFICATE_HEADER_SIZE;
  Write->Payload = Start + CERTIFICATE_OFFSET + Length;
  Write->PayloadSize = DataSize - CERTIFICATE_OFFSET - Length;
  return EFI_SUCCESS;
}

} // namespace Ostrel
