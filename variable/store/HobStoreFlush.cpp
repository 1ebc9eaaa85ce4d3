// Moving the HOB store into the NV store.
#include "variable/store/HobStoreFlush.h"
#include "base/BaseMemory.h"
#include "base/Guid.h"
#include "variable/OstrelImage.h"
#include "variable/service/NormalWorldBuffer.h"
#include "variable/service/RuntimeCacheSync.h"
#include "variable/store/UpdateVariable.h"
#include "variable/store/VariableLookup.h"

namespace Ostrel {

namespace {

bool IsNamed(const VARIABLE_RECORD &Record, const CHAR16 *VariableName,
             const EFI_GUID *VendorGuid) {
  return VariableName != nullptr && VendorGuid != nullptr &&
         CompareGuid(&Record.VendorGuid, VendorGuid) &&
         Record.NameSize == VariableNameSize(VariableName) &&
         CompareMem(Record.Name, VariableName, Record.NameSize) == 0;
}

// Writes one HOB variable into the NV store as its new value.
[[nodiscard]] EFI_STATUS WriteToNvStore(const VARIABLE_RECORD &Record) {
  const auto *Name = reinterpret_cast<const CHAR16 *>(Record.Name);
  VARIABLE_POSITION Position;
  (void)FindVariable(Name, &Record.VendorGuid, &Position, RUNTIME_CHECK::APPLIED);
  return UpdateVariable({.VariableName = Name,
                         .VendorGuid = &Record.VendorGuid,
                         .Data = Record.Data,
                         .DataSize = Record.DataSize,
                         .Attributes = Record.Attributes},
                        &Position);
}

} // namespace

void FlushHobStore(const CHAR16 *VariableName, const EFI_GUID *VendorGuid) {
  VARIABLE_SERVICE_STATE *State = gVariableState;
  if (State == nullptr || State->HobStoreBase == 0) {
    return;
  }
  // Out of the store list while its variables are written, so that these
  // writes neither find them there nor redirect to it.
  const EFI_PHYSICAL_ADDRESS HobStoreBase = State->HobStoreBase;
  State->HobStoreBase = 0;
  ForgetEnumerationCursor();

  bool Failed = false;
  UINT8 *HobStore = PointerAt<UINT8>(HobStoreBase);
  const VARIABLE_STORE_AREA Area = StoreArea(HobStore, State->HobStoreSize);
  for (const VARIABLE_RECORD &Record : StoreRecords(Area, State->AuthFormat)) {
    if (!StoreFormat::IsLiveRecord(Record) || !HasWellFormedName(Record)) {
      continue;
    }
    // An old record of a variable is dropped with it, never written: it is
    // not the variable's value.
    if (HoldsValue(Record, Area) && !IsNamed(Record, VariableName, VendorGuid)) {
      if (EFI_ERROR(WriteToNvStore(Record))) {
        Failed = true;
        continue;
      }
    }
    HobStore[static_cast<UINTN>(Record.Header - HobStore) + VAR_RECORD_STATE_OFFSET] &=
        VAR_STATE_DELETED_MASK;
  }

  RUNTIME_CACHE_CONTEXT &Caches = State->RuntimeCache;
  if (Failed) {
    // The variables not yet written stay where they were found, and the
    // normal world reads them in its copy: it must lose what was dropped.
    State->HobStoreBase = HobStoreBase;
  }
  (void)SynchronizeWholeRuntimeCache(&Caches.HobCache);
  if (Failed) {
    return;
  }
  if (Caches.HobFlushComplete != nullptr) {
    WriteNormalWorldFlag(Caches.HobFlushComplete, TRUE);
  }
  if (!gAtRuntime) {
    (void)gMmst->MmFreePool(PointerAt(HobStoreBase));
  }
  State->HobStoreSize = 0;
}

} // namespace Ostrel
