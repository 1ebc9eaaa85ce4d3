// Stage two of the start-up: binding the FVB of the NV region once the
// fault-tolerant write service is up, and what becomes possible then.
#include "variable/service/WriteService.h"
#include "FtwProtocol.h"
#include "VariableVendorGuids.h"
#include "base/ByteView.h"
#include "base/HandleBuffer.h"
#include "variable/OstrelImage.h"
#include "variable/auth/KeyVariables.h"
#include "variable/auth/KeysLost.h"
#include "variable/check/ErrorFlag.h"
#include "variable/check/MorLock.h"
#include "variable/check/VariableProperty.h"
#include "variable/service/AuthCallbacks.h"
#include "variable/service/StoreDamage.h"
#include "variable/store/HobStoreFlush.h"
#include "variable/store/Reclaim.h"
#include "variable/store/UpdateVariable.h"
#include "variable/store/VariableLookup.h"

namespace Ostrel {

namespace {

// The callbacks the authentication layer keeps for the life of the partition.
constinit AUTH_SERVICES gAuthServicesTable = {};

// TRUE when every byte of the NV cache after the last record is erased. A
// byte that is not (a write cut short before its record's marker) must not
// be taken for room: the store is compacted first.
bool FreeSpaceIsBlank() {
  const VARIABLE_STORE_AREA Area = StoreArea(gNvVariableCache, NvStoreCapacity());
  const UINT8 *Free =
      reinterpret_cast<const UINT8 *>(gNvVariableCache) + gVariableState->NvLastOffset;
  for (const UINT8 *Byte = Free; Byte < Area.End; Byte++) {
    if (*Byte != VAR_STATE_ERASED) {
      return false;
    }
  }
  return true;
}

// TRUE when the NV store holds Name under Guid.
bool InNvStore(const CHAR16 *Name, const EFI_GUID &Guid) {
  VARIABLE_POSITION Position = {};
  return !EFI_ERROR(FindVariable(Name, &Guid, &Position, RUNTIME_CHECK::IGNORED)) &&
         !Position.Volatile;
}

// The compaction that drops the damaged bytes. When they named a key and no
// PK survived, "KeysLost" is written by the same fault-tolerant write: a reset
// can leave the damage or the hold, never a store without either.
[[nodiscard]] EFI_STATUS DropDamagedBytes(const STORE_HEALTH &Health) {
  if (!gVariableState->AuthFormat || Health.KeysNamed == 0 ||
      InNvStore(PK_VARIABLE_NAME, EFI_GLOBAL_VARIABLE) ||
      InNvStore(KEYS_LOST_NAME, VAR_ERROR_FLAG_GUID)) {
    return Reclaim(VARIABLE_STORE_KIND::NON_VOLATILE, RECLAIM_ONLY);
  }
  UINT8 Keys = static_cast<UINT8>(Health.KeysNamed);
  // Not found, the search leaves the position on the store the record goes to.
  VARIABLE_POSITION Position;
  (void)FindVariable(KEYS_LOST_NAME, &VAR_ERROR_FLAG_GUID, &Position, RUNTIME_CHECK::IGNORED);
  return UpdateVariable({.VariableName = KEYS_LOST_NAME,
                         .VendorGuid = &VAR_ERROR_FLAG_GUID,
                         .Data = &Keys,
                         .DataSize = sizeof(Keys),
                         .Attributes = KEYS_LOST_ATTRIBUTES,
                         .Placement = NV_PLACEMENT::BY_RECLAIM},
                        &Position);
}

} // namespace

EFI_STATUS GetFvbByAddress(EFI_PHYSICAL_ADDRESS Address, EFI_HANDLE *Handle,
                           EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL **Fvb) {
  UINTN Count = 0;
  PoolBuffer Handles;
  if (EFI_ERROR(LocateHandleBuffer(gMmst, &MM_FVB_PROTOCOL_GUID, &Count, &Handles))) {
    return EFI_NOT_FOUND;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    const EFI_HANDLE Candidate = Handles.Get<EFI_HANDLE>()[Index];
    VOID *Interface = nullptr;
    if (EFI_ERROR(gMmst->MmHandleProtocol(Candidate, const_cast<EFI_GUID *>(&MM_FVB_PROTOCOL_GUID),
                                          &Interface))) {
      return EFI_NOT_FOUND;
    }
    auto *Found = static_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *>(Interface);
    EFI_FVB_ATTRIBUTES_2 Attributes = 0;
    EFI_PHYSICAL_ADDRESS Base = 0;
    UINTN BlockSize = 0;
    UINTN Blocks = 0;
    if (EFI_ERROR(Found->GetAttributes(Found, &Attributes)) ||
        (Attributes & EFI_FVB2_WRITE_STATUS) == 0 ||
        EFI_ERROR(Found->GetPhysicalAddress(Found, &Base)) ||
        EFI_ERROR(Found->GetBlockSize(Found, 0, &BlockSize, &Blocks))) {
      continue;
    }
    // In 64 bits: a volume reaching the end of the address space does not wrap.
    if (Base <= Address && Address - Base < static_cast<UINT64>(BlockSize) * Blocks) {
      if (Handle != nullptr) {
        *Handle = Candidate;
      }
      if (Fvb != nullptr) {
        *Fvb = Found;
      }
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS FtwReadyNotify(const EFI_GUID *, VOID *, EFI_HANDLE) {
  VARIABLE_SERVICE_STATE *State = gVariableState;
  if (State == nullptr) {
    return gUnavailableStatus;
  }
  if (State->FvbInstance != nullptr) {
    return EFI_SUCCESS;
  }
  VOID *Interface = nullptr;
  RETURN_IF_ERROR(
      gMmst->MmLocateProtocol(const_cast<EFI_GUID *>(&MM_FTW_PROTOCOL_GUID), nullptr, &Interface));
  const auto *Ftw = static_cast<const MM_FTW_PROTOCOL *>(Interface);
  UINTN MaxSize = 0;
  (void)Ftw->QueryMaxWriteSize(Ftw, &MaxSize); // asked, as the service expects; not needed

  // From now on NV writes and reclaims go to the store in the live region,
  // HeaderLength bytes in, as in the copy; searches keep reading the copy.
  State->NvStoreBase = gNvBase + (AddressOf(gNvVariableCache) - AddressOf(gNvFvHeaderCache));
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = nullptr;
  if (EFI_ERROR(GetFvbByAddress(gNvBase, nullptr, &Fvb))) {
    return EFI_NOT_FOUND;
  }
  State->FvbInstance = Fvb;
  (void)WriteServiceInitialize(); // a step that fails leaves the ones after it undone
  return EFI_SUCCESS;
}

EFI_STATUS WriteServiceInitialize() {
  VARIABLE_SERVICE_STATE *State = gVariableState;
  STORE_HEALTH Health = {};
  Health.Revision = STORE_HEALTH_REVISION;
  SurveyNvStoreDamage(&Health);
  // Damaged bytes between records are dropped by the same compaction, which
  // keeps the records salvaged behind them.
  if (!FreeSpaceIsBlank() ||
      HasDamagedRecords(StoreArea(gNvVariableCache, NvStoreCapacity()), State->AuthFormat)) {
    RETURN_IF_ERROR(DropDamagedBytes(Health));
  }
  FlushHobStore(nullptr, nullptr);

  EFI_STATUS Status = EFI_SUCCESS;
  if (State->AuthFormat) {
    AUTH_INITIALIZE_RESULT Result = {};
    FillAuthServices(&gAuthServicesTable);
    Status = AuthVariableInitialize(&gAuthServicesTable, &Result);
    if (!EFI_ERROR(Status)) {
      State->AuthSupport = TRUE;
      for (UINTN Index = 0; Index < Result.PropertyCount; Index++) {
        const AUTH_VARIABLE_PROPERTY &Owned = Result.Properties[Index];
        // A property the table does not take leaves that variable without
        // one; the layer does not depend on it.
        (void)VariablePropertySet(Owned.VariableName, Owned.VendorGuid, &Owned.Property);
      }
    } else if (Status == EFI_UNSUPPORTED) {
      State->AuthSupport = FALSE;
      Status = EFI_SUCCESS;
    }
  }
  if (!EFI_ERROR(Status)) {
    (void)RegisterErrorFlagProperty(); // without pool the flag stays writable
    // The damage is dropped whether or not its report can be kept.
    (void)PublishStoreHealth(&Health);
  }
  MarkMorInitRequired();
  return Status;
}

} // namespace Ostrel
