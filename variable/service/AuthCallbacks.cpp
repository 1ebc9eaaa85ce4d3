// The core's callbacks for the authentication layer.
#include "variable/service/AuthCallbacks.h"

#include "base/BaseMemory.h"
#include "variable/service/RuntimeCacheSync.h"
#include "variable/store/SpaceQuery.h"
#include "variable/store/UpdateVariable.h"
#include "variable/store/VariableLookup.h"

namespace Ostrel {

namespace {

// The view's fields that describe the record found.
void DescribeRecord(const VARIABLE_RECORD &Record, AUTH_VARIABLE_VIEW *View) {
  View->Attributes = Record.Attributes;
  View->DataSize = Record.DataSize;
  // The view borrows the record's bytes in the store and copies none of them, so it must be filled
  // again after a write.
  View->Data = InOwnStore(Record.Data);
  // Only the authenticated record format has these three fields. KeyIndex and MonotonicCount are
  // copied into the view, but TimeStamp points into the record's header; null tells the layer
  // there is none.
  if (gVariableState->AuthFormat) {
    View->KeyIndex = Record.KeyIndex;
    View->MonotonicCount = Record.MonotonicCount;
    View->TimeStamp = reinterpret_cast<EFI_TIME *>(
        InOwnStore(Record.Header + offsetof(AUTH_VARIABLE_RECORD_HEADER, TimeStamp)));
  } else {
    View->KeyIndex = 0;
    View->MonotonicCount = 0;
    View->TimeStamp = nullptr;
  }
}

// Leaves VariableName and VendorGuid alone: FindForAuth's caller may have set them, and
// FindNextForAuth clears them itself.
void ClearRecord(AUTH_VARIABLE_VIEW *View) {
  View->Attributes = 0;
  View->DataSize = 0;
  View->Data = nullptr;
  View->KeyIndex = 0;
  View->MonotonicCount = 0;
  View->TimeStamp = nullptr;
}

} // namespace

// gVariableState must exist and its size limit and record format be settled before this call,
// since MaxAuthDataSize is worked out once and stored. The record header is taken off the limit
// because it counts towards the size of a variable.
void FillAuthServices(AUTH_SERVICES *Services) {
  *Services = {
      .Version = AUTH_SERVICES_VERSION,
      .Size = sizeof(AUTH_SERVICES),
      .MaxAuthDataSize = gVariableState->MaxAuthVariableSize - RecordHeaderSize(),
      .FindVariable = FindForAuth,
      .FindNextVariable = FindNextForAuth,
      .UpdateVariable = UpdateForAuth,
      .GetScratchBuffer = GetScratchBuffer,
      .CheckRemainingSpace = CheckRemainingSpace,
      .AtRuntime = IsAtRuntime,
  };
}

EFI_STATUS FindForAuth(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                       AUTH_VARIABLE_VIEW *View) {
  VARIABLE_POSITION Position;
  VARIABLE_RECORD Record;
  EFI_STATUS Status = FindVariable(VariableName, VendorGuid, &Position, RUNTIME_CHECK::APPLIED);
  // A position that was found may still yield no record; that is reported as not found, so Record
  // is only described once it has been filled.
  if (!EFI_ERROR(Status) && !CurrentRecord(Position, &Record)) {
    Status = EFI_NOT_FOUND;
  }
  if (EFI_ERROR(Status)) {
    ClearRecord(View);
    return Status;
  }
  DescribeRecord(Record, View);
  return EFI_SUCCESS;
}

EFI_STATUS FindNextForAuth(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                           AUTH_VARIABLE_VIEW *View) {
  VARIABLE_RECORD Record;
  // The state is tested here because this call may come without one; the code below uses it
  // untested and so relies on GetNextRecord succeeding only when it exists.
  const EFI_STATUS Status = GetNextRecord(VariableName, VendorGuid, &Record,
                                          gVariableState != nullptr && gVariableState->AuthFormat);
  if (EFI_ERROR(Status)) {
    View->VariableName = nullptr;
    View->VendorGuid = nullptr;
    ClearRecord(View);
    return Status;
  }
  View->VariableName = reinterpret_cast<const CHAR16 *>(Record.Name);
  // The two header formats keep the GUID at different offsets, so the format must be the one the
  // store was written in. Name and GUID both point into the store, like Data.
  View->VendorGuid = reinterpret_cast<const EFI_GUID *>(
      Record.Header + (gVariableState->AuthFormat
                           ? offsetof(AUTH_VARIABLE_RECORD_HEADER, VendorGuid)
                           : offsetof(VARIABLE_RECORD_HEADER, VendorGuid)));
  DescribeRecord(Record, View);
  return EFI_SUCCESS;
}

// Looks the variable up first, because UpdateVariable needs its position: a hit names the record
// to replace, and EFI_NOT_FOUND goes on as a new variable.
EFI_STATUS UpdateForAuth(const AUTH_VARIABLE_VIEW *View) {
  VARIABLE_POSITION Position;
  const EFI_STATUS Found =
      FindVariable(View->VariableName, View->VendorGuid, &Position, RUNTIME_CHECK::APPLIED);
  // Only a variable that is there or is not: a name without a GUID goes no further.
  if (EFI_ERROR(Found) && Found != EFI_NOT_FOUND) {
    return Found;
  }
  // An empty name is refused whatever the lookup answered, before Position can be used for a
  // write.
  if (View->VariableName[0] == 0) {
    return EFI_INVALID_PARAMETER;
  }
  return UpdateVariable({.VariableName = View->VariableName,
                         .VendorGuid = View->VendorGuid,
                         .Data = View->Data,
                         .DataSize = View->DataSize,
                         .Attributes = View->Attributes,
                         .KeyIndex = View->KeyIndex,
                         .MonotonicCount = View->MonotonicCount,
                         .TimeStamp = View->TimeStamp},
                        &Position);
}

EFI_STATUS GetScratchBuffer(UINTN *Size, VOID **Buffer) {
  if (Size == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // On a request that is too large *Size becomes the area's size, so the caller can retry with
  // less; *Buffer is left as it was. On success *Size is not changed.
  if (*Size > gVariableState->ScratchSize) {
    *Size = gVariableState->ScratchSize;
    return EFI_UNSUPPORTED;
  }
  *Buffer = ScratchArea();
  return EFI_SUCCESS;
}

BOOLEAN IsAtRuntime() {
  // Read at each call, so a table filled during boot still reports the change that
  // ExitBootServices makes.
  return gAtRuntime;
}

EFI_STATUS SyncChangedInPlace(const AUTH_VARIABLE_VIEW *View) {
  VARIABLE_POSITION Position;
  // A failed lookup returns here, before a cache is chosen, as Position would then mean nothing.
  RETURN_IF_ERROR(
      FindVariable(View->VariableName, View->VendorGuid, &Position, RUNTIME_CHECK::APPLIED));
  RUNTIME_CACHE_CONTEXT &Caches = gVariableState->RuntimeCache;
  // The non-volatile cache is the default. A volatile position selects the volatile cache, and a
  // position whose store starts where the HOB store does selects the HOB cache. That comparison is
  // needed because Position.Volatile alone does not tell the HOB store from the non-volatile one.
  RUNTIME_CACHE *Cache = &Caches.NvCache;
  VARIABLE_STORE_AREA Hob;
  if (Position.Volatile) {
    Cache = &Caches.VolatileCache;
  } else if (StoreSlotArea(VARIABLE_STORE_HOB, &Hob) && Position.Start == Hob.Start) {
    Cache = &Caches.HobCache;
  }
  // The whole cache is brought up to date, since the view does not say which bytes were changed.
  return SynchronizeWholeRuntimeCache(Cache);
}

} // namespace Ostrel
