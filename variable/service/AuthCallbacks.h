// What the variable core and the authentication layer exchange: the view of
// a variable through which the layer reads and writes, the table of the
// core's callbacks it is handed at start-up, and the layer's entry that
// SetVariable hands each write to once the layer is initialised.
//
// Views that a lookup fills point into the stores: Data and TimeStamp stay
// valid until the next write. The scratch area that GetScratchBuffer lends is
// overwritten by every update, so the layer uses it only between two writes
// and never passes data that lies in it to UpdateVariable.
#pragma once

#include "EfiStatus.h"
#include "EfiTime.h"
#include "VariableProperty.h"
#include "variable/store/SpaceQuery.h"

namespace Ostrel {

struct AUTH_VARIABLE_VIEW {
  const CHAR16 *VariableName;
  const EFI_GUID *VendorGuid;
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

typedef EFI_STATUS (*AUTH_FIND_VARIABLE)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                         AUTH_VARIABLE_VIEW *View);
typedef EFI_STATUS (*AUTH_UPDATE_VARIABLE)(const AUTH_VARIABLE_VIEW *View);
typedef EFI_STATUS (*AUTH_GET_SCRATCH_BUFFER)(UINTN *ScratchBufferSize, VOID **ScratchBuffer);
typedef BOOLEAN (*AUTH_CHECK_REMAINING_SPACE)(UINT32 Attributes,
                                              VARIABLE_SPACE_REQUEST *const *Requests);
typedef BOOLEAN (*AUTH_AT_RUNTIME)();

inline constexpr UINT32 AUTH_SERVICES_VERSION = 1;

struct AUTH_SERVICES {
  UINT32 Version;
  UINT32 Size;
  UINT32 MaxAuthDataSize;
  AUTH_FIND_VARIABLE FindVariable;
  AUTH_FIND_VARIABLE FindNextVariable;
  AUTH_UPDATE_VARIABLE UpdateVariable;
  AUTH_GET_SCRATCH_BUFFER GetScratchBuffer;
  AUTH_CHECK_REMAINING_SPACE CheckRemainingSpace;
  AUTH_AT_RUNTIME AtRuntime;
};
static_assert(sizeof(AUTH_SERVICES) == 36);
static_assert(offsetof(AUTH_SERVICES, FindVariable) == 12);
static_assert(offsetof(AUTH_SERVICES, UpdateVariable) == 20);
static_assert(offsetof(AUTH_SERVICES, AtRuntime) == 32);

// Fills the table with the core's callbacks and the largest authenticated
// data size for the store's record format.
void FillAuthServices(AUTH_SERVICES *Services);

// FindVariable for the layer (run-time visibility applies). On success the
// view holds the record's attributes, size and data (in the store) and, for
// authenticated records, KeyIndex, MonotonicCount and a pointer to its stored
// time stamp. On failure those fields are cleared and the name and GUID left.
//   EFI_SUCCESS, EFI_NOT_FOUND, EFI_INVALID_PARAMETER (as FindVariable).
EFI_STATUS FindForAuth(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                       AUTH_VARIABLE_VIEW *View);

// The variable after VariableName, as GetNextRecord finds it; the view's
// name and GUID then point into the store. On failure the whole view is cleared.
//   EFI_SUCCESS, EFI_NOT_FOUND, EFI_INVALID_PARAMETER (as GetNextRecord).
EFI_STATUS FindNextForAuth(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                           AUTH_VARIABLE_VIEW *View);

// Writes the view's data with its attributes, KeyIndex, MonotonicCount and
// (when not NULL) time stamp; bypasses the property checks.
//   What UpdateVariable returns; EFI_INVALID_PARAMETER without a name or GUID.
EFI_STATUS UpdateForAuth(const AUTH_VARIABLE_VIEW *View);

// Lends the scratch area.
//   EFI_UNSUPPORTED: more than the scratch area was asked for; *Size is set
//                    to what it holds.
//   EFI_INVALID_PARAMETER: a NULL argument.
EFI_STATUS GetScratchBuffer(UINTN *Size, VOID **Buffer);

// TRUE once the normal world has left boot services.
BOOLEAN IsAtRuntime();

// The layer changed the data of View's variable in place, through the Data
// pointer a lookup gave it ("SetupMode", whose volatile record cannot be
// replaced at run time): the normal world's runtime cache of the store that
// holds it follows, as it follows every write. The table has no member for
// this; the layer calls it directly.
//   EFI_SUCCESS, or the lookup's status; what SynchronizeRuntimeCache returns.
EFI_STATUS SyncChangedInPlace(const AUTH_VARIABLE_VIEW *View);

// A property the authentication layer asks for a variable it owns.
struct AUTH_VARIABLE_PROPERTY {
  const CHAR16 *VariableName;
  const EFI_GUID *VendorGuid;
  VARIABLE_PROPERTY Property;
};

// What the layer's initialisation hands back: the properties to register.
struct AUTH_INITIALIZE_RESULT {
  const AUTH_VARIABLE_PROPERTY *Properties;
  UINTN PropertyCount;
};

// The authentication layer's initialisation, once the write service is ready
// and when the records are authenticated: keeps Services, writes the
// variables it owns through them and fills Result.
//   EFI_SUCCESS: the layer is on; Result lists its properties.
//   EFI_UNSUPPORTED: the layer is off; authenticated writes are refused.
//   Any other error: a write or an allocation failed.
[[nodiscard]] EFI_STATUS AuthVariableInitialize(const AUTH_SERVICES *Services,
                                                AUTH_INITIALIZE_RESULT *Result);

// The authentication layer's entry: checks a write whose attributes, sizes
// and descriptor passed SetVariable's own rules, verifies it when it must be,
// and writes it through UpdateForAuth. Data is the caller's whole data,
// descriptor included.
EFI_STATUS AuthProcessVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, VOID *Data,
                               UINTN DataSize, UINT32 Attributes);

} // namespace Ostrel
