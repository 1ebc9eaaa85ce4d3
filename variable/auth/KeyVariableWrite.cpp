// The layer's entry: each write routed by the variable's name, and the rules
// of the key variables. PK guards KEK and itself; PK or KEK guards db, dbx and
// dbt; in setup mode, or in custom mode with a user present, they are written
// without a signature.
#include "VariableAttributes.h"
#include "VariableVendorGuids.h"
#include "variable/auth/AuthLayer.h"
#include "variable/auth/KeyVariables.h"
#include "variable/auth/KeysLost.h"
#include "variable/auth/PlatformUserPresent.h"
#include "variable/auth/SignatureLists.h"

namespace Ostrel {

namespace {

// What every write of a key variable must have.
constexpr UINT32 KEY_VARIABLE_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

bool IsImageDatabase(const CHAR16 *Name, const EFI_GUID *Guid) {
  return IsKeyDatabaseVariable(Name, Guid) &&
         !IsNamedVariable(Name, Guid, KEK_VARIABLE_NAME, EFI_GLOBAL_VARIABLE);
}

bool UnsignedByPresentUser() {
  return IsCustomMode() && PlatformUserPresent();
}

// A key variable written without a signature: the descriptor is stepped over
// unread, the payload must still be signature lists. *Deleted tells whether
// it was a deletion: an empty payload that is not an append.
[[nodiscard]] EFI_STATUS WriteUnsigned(const CHAR16 *Name, const EFI_GUID *Guid, VOID *Data,
                                       UINTN DataSize, UINT32 Attributes, BOOLEAN *Deleted) {
  TIME_BASED_WRITE Write;
  RETURN_IF_ERROR(ReadTimeBasedWrite(Data, DataSize, &Write));
  if (Write.PayloadSize != 0) {
    RETURN_IF_ERROR(ValidateSignatureLists(Name, Guid, Write.Payload, Write.PayloadSize));
  }
  RETURN_IF_ERROR(UpdateWithAppendFilter(Name, Guid, Write.Payload, Write.PayloadSize, Attributes,
                                         &Write.TimeStamp));
  *Deleted = Write.PayloadSize == 0 && (Attributes & EFI_VARIABLE_APPEND_WRITE) == 0;
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS ProcessKeyVariable(const CHAR16 *Name, const EFI_GUID *Guid, VOID *Data, UINTN DataSize,
                              UINT32 Attributes, BOOLEAN IsPk) {
  BOOLEAN Deleted = FALSE;
  EFI_STATUS Status = EFI_SUCCESS;
  if (UnsignedByPresentUser() || (gPlatformMode == PLATFORM_MODE_SETUP && !IsPk)) {
    RETURN_IF_ERROR(WriteUnsigned(Name, Guid, Data, DataSize, Attributes, &Deleted));
    if (gPlatformMode != PLATFORM_MODE_SETUP || IsPk) {
      Status = MarkVendorKeysChanged();
    }
  } else {
    // A PK enrolled in setup mode must be signed by the certificate it carries.
    const AUTH_VERIFY_KEY KeyClass =
        gPlatformMode == PLATFORM_MODE_USER ? AUTH_KEY_PK : AUTH_KEY_PAYLOAD;
    RETURN_IF_ERROR(
        VerifyTimeBasedWrite(Name, Guid, Data, DataSize, Attributes, KeyClass, &Deleted));
  }
  if (!IsPk) {
    return Status;
  }
  // The key is written whatever the mode change does; the first failure is reported.
  EFI_STATUS ModeChange = EFI_SUCCESS;
  if (!Deleted) {
    // A PK enrolled again ends the hold that lost keys put on the platform.
    Status = EFI_ERROR(Status) ? Status : ForgetKeysLost();
  }
  if (gPlatformMode == PLATFORM_MODE_SETUP && !Deleted) {
    ModeChange = SetPlatformMode(PLATFORM_MODE_USER);
  } else if (gPlatformMode == PLATFORM_MODE_USER && Deleted) {
    ModeChange = SetPlatformMode(PLATFORM_MODE_SETUP);
  }
  return EFI_ERROR(Status) ? Status : ModeChange;
}

EFI_STATUS ProcessDbVariable(const CHAR16 *Name, const EFI_GUID *Guid, VOID *Data, UINTN DataSize,
                             UINT32 Attributes) {
  if (gPlatformMode != PLATFORM_MODE_USER || UnsignedByPresentUser()) {
    BOOLEAN Deleted = FALSE;
    RETURN_IF_ERROR(WriteUnsigned(Name, Guid, Data, DataSize, Attributes, &Deleted));
    return gPlatformMode != PLATFORM_MODE_SETUP ? MarkVendorKeysChanged() : EFI_SUCCESS;
  }
  return VerifyTimeBasedWrite(Name, Guid, Data, DataSize, Attributes, AUTH_KEY_KEK, nullptr);
}

EFI_STATUS AuthProcessVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, VOID *Data,
                               UINTN DataSize, UINT32 Attributes) {
  if (gAuthServices == nullptr) {
    return EFI_NOT_READY;
  }
  const bool IsPk = IsPlatformKeyVariable(VariableName, VendorGuid);
  if (!IsPk && !IsKeyDatabaseVariable(VariableName, VendorGuid)) {
    return ProcessPrivateAuthVariable(VariableName, VendorGuid, Data, DataSize, Attributes);
  }
  if ((Attributes & KEY_VARIABLE_ATTRIBUTES) != KEY_VARIABLE_ATTRIBUTES) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_STATUS Status =
      ProcessKeyVariable(VariableName, VendorGuid, Data, DataSize, Attributes, IsPk);
  if (!EFI_ERROR(Status) || !IsImageDatabase(VariableName, VendorGuid)) {
    return Status;
  }
  return ProcessDbVariable(VariableName, VendorGuid, Data, DataSize, Attributes);
}

} // namespace Ostrel
