// The property checks of SetVariable, the check handlers and the lock point.
#include "variable/check/VariableCheck.h"
#include "variable/check/VariableProperty.h"

#include "VariableAttributes.h"
#include "variable/store/VariableState.h"

namespace Ostrel {

namespace {

[[nodiscard]] EFI_STATUS CheckProperty(const VARIABLE_PROPERTY &Property, UINT32 Attributes,
                                       UINTN PayloadSize, UINT32 RequestSource) {
  if ((Property.Property & VARIABLE_PROPERTY_READ_ONLY) &&
      RequestSource != VARIABLE_REQUEST_SOURCE_TRUSTED) {
    return EFI_WRITE_PROTECTED;
  }
  if (IsDeleteRequest(Attributes, PayloadSize)) {
    return EFI_SUCCESS;
  }
  if (Property.Attributes != 0 &&
      Property.Attributes != (Attributes & ~EFI_VARIABLE_APPEND_WRITE)) {
    return EFI_INVALID_PARAMETER;
  }
  if (PayloadSize != 0 && (PayloadSize < Property.MinSize || PayloadSize > Property.MaxSize)) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS RegisterSetVariableCheckHandler(VAR_CHECK_SET_VARIABLE_CHECK_HANDLER Handler) {
  if (Handler == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (gVarCheck.Locked) {
    return EFI_ACCESS_DENIED;
  }
  return AppendItem(&gVarCheck.Handlers, Handler);
}

EFI_STATUS SetVariableCheck(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                            UINT32 Attributes, UINTN PayloadSize, const VOID *Payload,
                            UINT32 RequestSource) {
  if (!gVarCheck.Locked) {
    return EFI_SUCCESS;
  }
  const VARIABLE_PROPERTY *Property = PropertyLookup(VariableName, VendorGuid, TRUE);
  if (Property != nullptr && Property->Revision == VARIABLE_PROPERTY_REVISION) {
    RETURN_IF_ERROR(CheckProperty(*Property, Attributes, PayloadSize, RequestSource));
  }
  const GROWABLE_ARRAY<VAR_CHECK_SET_VARIABLE_CHECK_HANDLER> &Handlers = gVarCheck.Handlers;
  for (UINTN Index = 0; Index < Handlers.Count; Index++) {
    const EFI_STATUS Status =
        Handlers.Items[Index](VariableName, VendorGuid, Attributes, PayloadSize, Payload);
    if (Status == EFI_WRITE_PROTECTED && RequestSource == VARIABLE_REQUEST_SOURCE_TRUSTED) {
      continue;
    }
    RETURN_IF_ERROR(Status);
  }
  return EFI_SUCCESS;
}

void VarCheckLockPoint() {
  gVarCheck.Locked = TRUE;
}

} // namespace Ostrel
