// The error flag and the user-variable quota. The flag variable holds one
// byte whose bits are only ever cleared while a boot runs: each out-of-space
// event of the NV store clears its bits in place, and the end of DXE of the
// next boot writes that boot's own flag over it.
#include "variable/check/ErrorFlag.h"
#include "VariableAttributes.h"
#include "VariableVendorGuids.h"
#include "variable/check/VariableProperty.h"
#include "variable/service/BootPhases.h"
#include "variable/service/RuntimeCacheSync.h"
#include "variable/store/UpdateVariable.h"
#include "variable/store/VariableLookup.h"
#include "variable/store/WriteVariableStore.h"

namespace Ostrel {

constinit UINT8 gCurrentBootErrorFlag = VAR_ERROR_FLAG_NO_ERROR;

namespace {

constexpr UINT32 ERROR_FLAG_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr VARIABLE_PROPERTY ERROR_FLAG_PROPERTY = {
    VARIABLE_PROPERTY_REVISION, VARIABLE_PROPERTY_READ_ONLY, 0, ERROR_FLAG_ATTRIBUTES, 1, 1};

bool FindErrorFlag(VARIABLE_POSITION *Position, VARIABLE_RECORD *Stored) {
  return !EFI_ERROR(FindVariable(VAR_ERROR_FLAG_NAME, &VAR_ERROR_FLAG_GUID, Position,
                                 RUNTIME_CHECK::IGNORED)) &&
         CurrentRecord(*Position, Stored);
}

bool InNvCache(const VARIABLE_POSITION &Position) {
  VARIABLE_STORE_AREA Area;
  return StoreSlotArea(VARIABLE_STORE_NV_CACHE, &Area) && Position.Start == Area.Start;
}

// TRUE when no property names the record's variable. A name that is not one
// terminated string cannot be named by a property.
bool HasNoProperty(const VARIABLE_RECORD &Record) {
  if (!HasWellFormedName(Record)) {
    return true;
  }
  VARIABLE_PROPERTY Property;
  return VariablePropertyGet(reinterpret_cast<const CHAR16 *>(Record.Name), &Record.VendorGuid,
                             &Property) == EFI_NOT_FOUND;
}

} // namespace

void RecordErrorFlag(UINT8 Flag) {
  if (!gEndOfDxe) {
    gCurrentBootErrorFlag = static_cast<UINT8>(gCurrentBootErrorFlag & Flag);
    return;
  }
  VARIABLE_POSITION Position = {};
  VARIABLE_RECORD Stored;
  if (!FindErrorFlag(&Position, &Stored) || !InNvCache(Position) || Stored.DataSize == 0) {
    return;
  }
  UINT8 Byte = static_cast<UINT8>(Stored.Data[0] & Flag);
  if (Byte == Stored.Data[0]) {
    return;
  }
  // The same offset in the live store: only bits that are set become clear.
  const auto Offset =
      static_cast<UINTN>(Stored.Data - reinterpret_cast<const UINT8 *>(gNvVariableCache));
  if (EFI_ERROR(WriteVariableStore(VARIABLE_STORE_KIND::NON_VOLATILE, STORE_LOCATION::OFFSET,
                                   gVariableState->FvbInstance, Offset, sizeof(Byte), &Byte))) {
    return;
  }
  *InOwnStore(Stored.Data) = Byte;
  (void)SynchronizeWholeRuntimeCache(&gVariableState->RuntimeCache.NvCache);
}

EFI_STATUS RegisterErrorFlagProperty() {
  return VariablePropertySet(VAR_ERROR_FLAG_NAME, &VAR_ERROR_FLAG_GUID, &ERROR_FLAG_PROPERTY);
}

void InitializeQuota() {
  VARIABLE_SERVICE_STATE *State = gVariableState;
  VARIABLE_POSITION Position = {};
  VARIABLE_RECORD Stored;
  if (!FindErrorFlag(&Position, &Stored) || Stored.DataSize != sizeof(gCurrentBootErrorFlag) ||
      Stored.Data[0] != gCurrentBootErrorFlag) {
    UINT8 Flag = gCurrentBootErrorFlag;
    (void)UpdateVariable({.VariableName = VAR_ERROR_FLAG_NAME,
                          .VendorGuid = &VAR_ERROR_FLAG_GUID,
                          .Data = &Flag,
                          .DataSize = sizeof(Flag),
                          .Attributes = ERROR_FLAG_ATTRIBUTES},
                         &Position);
  }
  VARIABLE_STORE_AREA Area;
  if (State->CommonUserSpace == State->CommonSpace ||
      !StoreSlotArea(VARIABLE_STORE_NV_CACHE, &Area)) {
    return;
  }
  for (const VARIABLE_RECORD &Record : StoreRecords(Area, State->AuthFormat)) {
    if ((Record.Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) == 0 && HasNoProperty(Record)) {
      State->CommonUserTotalSize += StoredRecordSize(Record);
    }
  }
}

BOOLEAN IsUserVariable(const VARIABLE_RECORD &Record) {
  const VARIABLE_SERVICE_STATE *State = gVariableState;
  return gEndOfDxe && State->CommonUserSpace != State->CommonSpace && HasNoProperty(Record);
}

} // namespace Ostrel
