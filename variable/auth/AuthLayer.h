// Inside the authentication layer: its state, the routes a write takes (the
// key variables, the image databases, the private authenticated variables),
// the verification of a time-based authenticated write, and the small reads
// and writes through the core's table that all of them share.
//
// Every variable is read and written through gAuthServices. Views point into
// the stores and stay valid only until the next write.
#pragma once

#include "EfiTime.h"
#include "SecureBootVariables.h"
#include "VariableAttributes.h"
#include "base/ByteView.h"
#include "variable/auth/AuthCallbackTable.h"

namespace Ostrel {

// The attributes of the variables the layer keeps: the information it
// publishes for boot services and run time, the switches a present user
// turns, and the vendor keys state it keeps across restarts.
inline constexpr UINT32 INFORMATION_ATTRIBUTES =
    EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 SWITCH_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr UINT32 VENDOR_KEYS_NV_ATTRIBUTES =
    SWITCH_ATTRIBUTES | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
static_assert(INFORMATION_ATTRIBUTES == 0x06 && SWITCH_ATTRIBUTES == 0x03 &&
              VENDOR_KEYS_NV_ATTRIBUTES == 0x23);

// The layer's state, set by AuthVariableInitialize.
extern UINT32 gPlatformMode;   // PLATFORM_MODE_SETUP or PLATFORM_MODE_USER
extern UINT8 gVendorKeysState; // VENDOR_KEYS_UNCHANGED or VENDOR_KEYS_CHANGED
// The SHA-256 context of every digest and the buffer in which every new
// content of a certificate database is built: both allocated at start-up and
// used by one operation at a time.
extern VOID *gSha256Context;
extern UINT8 *gCertDbWork;
// The largest content of a certificate database, the size of gCertDbWork.
UINTN CertDbLimit();

// Whom the signature of a time-based authenticated write must come from.
enum AUTH_VERIFY_KEY : UINT32 {
  AUTH_KEY_PK = 0,      // the certificate held in PK
  AUTH_KEY_KEK = 1,     // any X.509 certificate held in KEK
  AUTH_KEY_PRIVATE = 2, // the variable's first signer, as the certificate database holds it
  AUTH_KEY_PAYLOAD = 3, // the certificate inside the new value: a self-signed PK
};

// The variable as the core finds it; the view is cleared first.
//   What the core's FindVariable returns.
[[nodiscard]] EFI_STATUS FindAuthVariable(const CHAR16 *Name, const EFI_GUID *Guid,
                                          AUTH_VARIABLE_VIEW *View);

// Writes Size bytes of Data (0 deletes) with Attributes and, when not NULL,
// TimeStamp, past the property checks. Data must not lie in the core's
// scratch area.
//   What the core's UpdateVariable returns.
[[nodiscard]] EFI_STATUS WriteAuthVariable(const CHAR16 *Name, const EFI_GUID *Guid,
                                           UINT32 Attributes, VOID *Data, UINTN Size,
                                           EFI_TIME *TimeStamp = nullptr);

// The number of characters of a name the core has checked, its terminator
// not counted.
UINTN NameLength(const CHAR16 *Name);

// The time-based descriptor at the start of a write's data, its fixed part
// copied out, and where its signature and the payload after it lie.
struct TIME_BASED_WRITE {
  EFI_TIME TimeStamp;
  UINT32 CertificateLength; // dwLength
  UINT16 CertificateType;   // wCertificateType
  EFI_GUID CertType;
  const UINT8 *SigData;
  UINTN SigDataSize;
  UINT8 *Payload;
  UINTN PayloadSize;
};

// Reads the descriptor. Data must hold the 40 bytes of its fixed part and the
// whole certificate that its dwLength (at least the 24 of the certificate
// header) claims.
//   EFI_SECURITY_VIOLATION: it does not.
[[nodiscard]] EFI_STATUS ReadTimeBasedWrite(VOID *Data, UINTN DataSize, TIME_BASED_WRITE *Write);

// Checks the descriptor of a time-based authenticated write, verifies its
// signature against KeyClass and writes the payload with the descriptor's
// time stamp. When Deleted is not NULL it tells whether the write deleted
// the variable.
//   EFI_SUCCESS: written.
//   EFI_SECURITY_VIOLATION: the descriptor or the signature is refused.
//   EFI_OUT_OF_RESOURCES: the signed bytes do not fit the scratch area.
//   EFI_NOT_FOUND: KeyClass AUTH_KEY_KEK and no KEK.
//   EFI_INVALID_PARAMETER: the payload breaks the signature-list rules.
//   Otherwise what the core's update or the certificate database returns.
[[nodiscard]] EFI_STATUS VerifyTimeBasedWrite(const CHAR16 *Name, const EFI_GUID *Guid, VOID *Data,
                                              UINTN DataSize, UINT32 Attributes,
                                              AUTH_VERIFY_KEY KeyClass, BOOLEAN *Deleted);

// A write of any time-based authenticated variable that is not a key
// variable, and of every unauthenticated one, once the layer is on.
[[nodiscard]] EFI_STATUS ProcessPrivateAuthVariable(const CHAR16 *Name, const EFI_GUID *Guid,
                                                    VOID *Data, UINTN DataSize, UINT32 Attributes);

// PK (IsPk TRUE), KEK and the first attempt at db, dbx and dbt.
[[nodiscard]] EFI_STATUS ProcessKeyVariable(const CHAR16 *Name, const EFI_GUID *Guid, VOID *Data,
                                            UINTN DataSize, UINT32 Attributes, BOOLEAN IsPk);

// The second attempt at db, dbx and dbt: unsigned where that is allowed,
// else signed by a KEK certificate.
[[nodiscard]] EFI_STATUS ProcessDbVariable(const CHAR16 *Name, const EFI_GUID *Guid, VOID *Data,
                                           UINTN DataSize, UINT32 Attributes);

// Takes Mode as the platform mode and writes it into SetupMode in place (or
// anew, when SetupMode was deleted); before run time, also SecureBoot and
// SecureBootEnable.
//   A lookup status of SetupMode other than EFI_NOT_FOUND; EFI_NOT_FOUND for
//   a mode that is neither; else the first failing write.
[[nodiscard]] EFI_STATUS SetPlatformMode(UINT32 Mode);

// The first unsigned change of the keys outside setup mode, or of PK, sets
// VendorKeysNv and VendorKeys to 0 for good.
[[nodiscard]] EFI_STATUS MarkVendorKeysChanged();

// TRUE when CustomMode exists and its first byte is 1.
BOOLEAN IsCustomMode();

} // namespace Ostrel
