// The variable-check protocol: how other MM drivers reach the property table
// and the check handlers of the variable service. It is installed under
// VAR_CHECK_PROTOCOL_GUID on the handle of the MM variable protocol. Names
// are NUL-terminated UTF-16.
#pragma once

#include "BaseTypes.h"
#include "EfiGuid.h"
#include "EfiStatus.h"
#include "VariableProperty.h"

inline constexpr EFI_GUID VAR_CHECK_PROTOCOL_GUID = {
    0xB0D8F3C1, 0xB7DE, 0x4C11, {0xBC, 0x89, 0x2F, 0xB5, 0x62, 0xC8, 0xC4, 0x11}};

// A check that SetVariable runs on every write once the checks are locked;
// an error refuses the write.
typedef EFI_STATUS (*VAR_CHECK_SET_VARIABLE_CHECK_HANDLER)(const CHAR16 *VariableName,
                                                           const EFI_GUID *VendorGuid,
                                                           UINT32 Attributes, UINTN DataSize,
                                                           const VOID *Data);
typedef EFI_STATUS (*VAR_CHECK_REGISTER_SET_VARIABLE_CHECK_HANDLER)(
    VAR_CHECK_SET_VARIABLE_CHECK_HANDLER Handler);
typedef EFI_STATUS (*VAR_CHECK_VARIABLE_PROPERTY_SET)(const CHAR16 *VariableName,
                                                      const EFI_GUID *VendorGuid,
                                                      const VARIABLE_PROPERTY *Property);
typedef EFI_STATUS (*VAR_CHECK_VARIABLE_PROPERTY_GET)(const CHAR16 *VariableName,
                                                      const EFI_GUID *VendorGuid,
                                                      VARIABLE_PROPERTY *Property);

struct VAR_CHECK_PROTOCOL {
  VAR_CHECK_REGISTER_SET_VARIABLE_CHECK_HANDLER RegisterSetVariableCheckHandler;
  VAR_CHECK_VARIABLE_PROPERTY_SET VariablePropertySet;
  VAR_CHECK_VARIABLE_PROPERTY_GET VariablePropertyGet;
};
static_assert(sizeof(VAR_CHECK_PROTOCOL) == 12);
static_assert(offsetof(VAR_CHECK_PROTOCOL, VariablePropertySet) == 4);
static_assert(offsetof(VAR_CHECK_PROTOCOL, VariablePropertyGet) == 8);
