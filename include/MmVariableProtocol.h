// The variable services as other MM drivers call them: the MM variable
// protocol, installed by the variable service under MM_VARIABLE_PROTOCOL_GUID
// (the same GUID names the normal world's variable requests). Members in
// order, with the UEFI meaning of every argument; names are NUL-terminated
// UTF-16 and sizes are in bytes.
#pragma once

#include "BaseTypes.h"
#include "EfiGuid.h"
#include "EfiStatus.h"

inline constexpr EFI_GUID MM_VARIABLE_PROTOCOL_GUID = {
    0xED32D533, 0x99E6, 0x4209, {0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7}};

typedef EFI_STATUS (*EFI_GET_VARIABLE)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                       UINT32 *Attributes, UINTN *DataSize, VOID *Data);
typedef EFI_STATUS (*EFI_GET_NEXT_VARIABLE_NAME)(UINTN *VariableNameSize, CHAR16 *VariableName,
                                                 EFI_GUID *VendorGuid);
// Data is not const: with authenticated writes the service may rewrite the
// caller's copy of it in place (an append is filtered against the stored value).
typedef EFI_STATUS (*EFI_SET_VARIABLE)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                       UINT32 Attributes, UINTN DataSize, VOID *Data);
typedef EFI_STATUS (*EFI_QUERY_VARIABLE_INFO)(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                              UINT64 *RemainingVariableStorageSize,
                                              UINT64 *MaximumVariableSize);

struct EFI_MM_VARIABLE_PROTOCOL {
  EFI_GET_VARIABLE MmGetVariable;
  EFI_GET_NEXT_VARIABLE_NAME MmGetNextVariableName;
  EFI_SET_VARIABLE MmSetVariable;
  EFI_QUERY_VARIABLE_INFO MmQueryVariableInfo;
};
static_assert(sizeof(EFI_MM_VARIABLE_PROTOCOL) == 16);
static_assert(offsetof(EFI_MM_VARIABLE_PROTOCOL, MmSetVariable) == 8);
