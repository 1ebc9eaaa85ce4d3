// Every write that is not one of the key variables: the unsigned deletion by
// a user who is present, the switches only a present user may turn, the
// refusal to overwrite an authenticated variable without authentication, and
// the signed writes of private authenticated variables.
#include "VariableAttributes.h"
#include "VariableAuthentication.h"
#include "base/Guid.h"
#include "variable/auth/AuthLayer.h"
#include "variable/auth/CertDb.h"
#include "variable/auth/KeyVariables.h"
#include "variable/auth/PlatformUserPresent.h"

namespace Ostrel {

namespace {

// Data that is the descriptor of the variable's kind of authentication and
// nothing after it.
bool IsBareDescriptor(VOID *Data, UINTN DataSize, UINT32 Attributes) {
  if (Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) {
    TIME_BASED_WRITE Write;
    return !EFI_ERROR(ReadTimeBasedWrite(Data, DataSize, &Write)) && Write.PayloadSize == 0;
  }
  return DataSize == COUNTER_BASED_DESCRIPTOR_SIZE;
}

// SecureBootEnable and CustomMode: only a user who is present turns them.
bool IsPhysicalPresenceSwitch(const CHAR16 *Name, const EFI_GUID *Guid) {
  return IsNamedVariable(Name, Guid, SECURE_BOOT_ENABLE_NAME, SECURE_BOOT_ENABLE_GUID) ||
         IsNamedVariable(Name, Guid, CUSTOM_MODE_NAME, CUSTOM_MODE_GUID);
}

} // namespace

EFI_STATUS ProcessPrivateAuthVariable(const CHAR16 *Name, const EFI_GUID *Guid, VOID *Data,
                                      UINTN DataSize, UINT32 Attributes) {
  AUTH_VARIABLE_VIEW Stored;
  const bool Exists = !EFI_ERROR(FindAuthVariable(Name, Guid, &Stored));
  const UINT32 StoredAttributes = Stored.Attributes;
  if (Exists && Attributes == StoredAttributes &&
      (Attributes & VARIABLE_ATTRIBUTES_AUTHENTICATION) != 0 &&
      IsBareDescriptor(Data, DataSize, Attributes) && PlatformUserPresent()) {
    RETURN_IF_ERROR(WriteAuthVariable(Name, Guid, 0, nullptr, 0));
    if ((Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) == 0) {
      return EFI_SUCCESS;
    }
    // The deletion happened: a database or node that is not there (certdb
    // deleted itself, a variable never signed) leaves nothing to drop.
    const EFI_STATUS Dropped = RemoveCertDbNode(Name, Guid, Attributes);
    return Dropped == EFI_NOT_FOUND ? EFI_SUCCESS : Dropped;
  }

  if (IsPhysicalPresenceSwitch(Name, Guid) && !PlatformUserPresent()) {
    return EFI_SECURITY_VIOLATION;
  }
  if (Attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) {
    return EFI_UNSUPPORTED;
  }
  if ((Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) == 0) {
    if (Exists && (StoredAttributes & VARIABLE_ATTRIBUTES_AUTHENTICATION) != 0) {
      return EFI_WRITE_PROTECTED;
    }
    return WriteAuthVariable(Name, Guid, Attributes, Data, DataSize);
  }
  return VerifyTimeBasedWrite(Name, Guid, Data, DataSize, Attributes, AUTH_KEY_PRIVATE, nullptr);
}

} // namespace Ostrel
