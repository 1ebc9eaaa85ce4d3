// The variable core as the authentication layer sees it: the view through
// which the two exchange one variable, and the table of callbacks that the
// core hands over at start-up. The layer reaches the stores through nothing
// else. A view that FindVariable fills points into the store: its data is
// read within DataSize and nothing more.
#pragma once

#include "EfiGuid.h"
#include "EfiStatus.h"

struct EFI_TIME;

namespace Ostrel {

struct AUTH_VARIABLE_VIEW {
  CHAR16 *VariableName;
  EFI_GUID *VendorGuid;
  UINT32 Attributes;
  UINT32 DataSize;
  VOID *Data;
  UINT32 KeyIndex;
  UINT64 MonotonicCount;
  EFI_TIME *TimeStamp;
};
static_assert(offsetof(AUTH_VARIABLE_VIEW, Attributes) == 8);
static_assert(offsetof(AUTH_VARIABLE_VIEW, Data) == 16);
static_assert(offsetof(AUTH_VARIABLE_VIEW, KeyIndex) == 20);
static_assert(offsetof(AUTH_VARIABLE_VIEW, MonotonicCount) == 24);
static_assert(offsetof(AUTH_VARIABLE_VIEW, TimeStamp) == 32);
static_assert(sizeof(AUTH_VARIABLE_VIEW) == 40);

typedef EFI_STATUS (*AUTH_FIND_VARIABLE)(CHAR16 *VariableName, EFI_GUID *VendorGuid,
                                         AUTH_VARIABLE_VIEW *View);
typedef EFI_STATUS (*AUTH_UPDATE_VARIABLE)(AUTH_VARIABLE_VIEW *View);
typedef EFI_STATUS (*AUTH_GET_SCRATCH_BUFFER)(UINTN *Size, VOID **Buffer);
// Attributes, then the space requests the write would need, ended by NULL.
typedef BOOLEAN (*AUTH_CHECK_REMAINING_SPACE)(UINT32 Attributes, ...);
typedef BOOLEAN (*AUTH_AT_RUNTIME)();

struct AUTH_SERVICES {
  UINTN Version;
  UINTN Size;
  UINTN MaxAuthDataSize;
  AUTH_FIND_VARIABLE FindVariable;
  AUTH_FIND_VARIABLE FindNextVariable;
  AUTH_UPDATE_VARIABLE UpdateVariable;
  AUTH_GET_SCRATCH_BUFFER GetScratchBuffer;
  AUTH_CHECK_REMAINING_SPACE CheckRemainingSpace;
  AUTH_AT_RUNTIME AtRuntime;
};
static_assert(offsetof(AUTH_SERVICES, FindVariable) == 12);
static_assert(offsetof(AUTH_SERVICES, AtRuntime) == 32);
static_assert(sizeof(AUTH_SERVICES) == 36);

// The core's table, kept by the layer's initialisation; NULL until then.
extern const AUTH_SERVICES *gAuthServices;

} // namespace Ostrel
