// The space queries: QueryVariableInfo and CheckRemainingSpace, over one
// computation of the room left for records with given attributes.
#include "variable/store/SpaceQuery.h"
#include "MmVariableProtocol.h"
#include "VariableAttributes.h"
#include "variable/store/VariableLookup.h"

namespace Ostrel {

namespace {

constexpr UINT32 ACCESS_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct VARIABLE_SPACE {
  UINT64 MaximumStorage;
  UINT64 Remaining;
  UINT64 MaximumVariableSize;
};

UINT64 Above(UINT64 Total, UINT64 Used) {
  return Total > Used ? Total - Used : 0;
}

// Whether a record still takes room: at run time every record does, as
// nothing is reclaimed any more; before it, the records a reclaim keeps.
bool TakesRoom(const VARIABLE_RECORD &Record, const VARIABLE_STORE_AREA &Area) {
  if (gAtRuntime) {
    return true;
  }
  return HoldsValue(Record, Area);
}

VARIABLE_SPACE ComputeSpace(UINT32 Attributes) {
  const VARIABLE_SERVICE_STATE *State = gVariableState;
  const UINT32 HeaderSize = RecordHeaderSize();
  const bool NonVolatile = (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  const bool HardwareError = NonVolatile && (Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0;
  const UINT32 Slot = NonVolatile ? VARIABLE_STORE_NV_CACHE : VARIABLE_STORE_VOLATILE;

  VARIABLE_SPACE Space;
  Space.MaximumStorage = Above(SlotStoreSize(Slot), sizeof(VAR_STORE_HEADER));
  if (HardwareError) {
    Space.MaximumStorage = HARDWARE_ERROR_VARIABLE_STORAGE_SIZE;
    Space.MaximumVariableSize = MAX_HARDWARE_ERROR_VARIABLE_SIZE - HeaderSize;
  } else {
    if (NonVolatile) {
      Space.MaximumStorage = gAtRuntime ? State->CommonRuntimeSpace : State->CommonSpace;
    }
    const UINT32 Limit = (Attributes & VARIABLE_ATTRIBUTES_AUTHENTICATION)
                             ? State->MaxAuthVariableSize
                         : NonVolatile ? State->MaxVariableSize
                                       : State->VolatileVariableLimit;
    Space.MaximumVariableSize = Above(Limit, HeaderSize);
  }

  UINT64 HardwareErrorTotal = 0;
  UINT64 CommonTotal = 0;
  VARIABLE_STORE_AREA Area;
  if (StoreSlotArea(Slot, &Area)) {
    for (const VARIABLE_RECORD &Record : StoreRecords(Area, State->AuthFormat)) {
      if (!TakesRoom(Record, Area)) {
        continue;
      }
      if (Record.Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) {
        HardwareErrorTotal += StoredRecordSize(Record);
      } else {
        CommonTotal += StoredRecordSize(Record);
      }
    }
  }

  // A store read back with more than the room it was given leaves none, for
  // hardware error records as for the others.
  Space.Remaining = Above(Space.MaximumStorage, HardwareError ? HardwareErrorTotal : CommonTotal);
  if (Space.Remaining < HeaderSize) {
    Space.MaximumVariableSize = 0;
  } else if (Space.Remaining - HeaderSize < Space.MaximumVariableSize) {
    Space.MaximumVariableSize = Space.Remaining - HeaderSize;
  }
  return Space;
}

} // namespace

EFI_STATUS QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                             UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize) {
  if (MaximumVariableStorageSize == nullptr || RemainingVariableStorageSize == nullptr ||
      MaximumVariableSize == nullptr || Attributes == 0) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 Defined = Attributes & VARIABLE_ATTRIBUTES_WITHOUT_AUTHENTICATED_WRITE;
  if ((Attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) || Defined == 0) {
    return EFI_UNSUPPORTED;
  }
  if (Defined == EFI_VARIABLE_NON_VOLATILE ||
      ((Attributes & ACCESS_ATTRIBUTES) == EFI_VARIABLE_RUNTIME_ACCESS) ||
      (gAtRuntime && (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0) ||
      ((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) &&
       (Attributes & EFI_VARIABLE_NON_VOLATILE) == 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) {
    if (!gVariableState->AuthSupport) {
      return EFI_UNSUPPORTED;
    }
  } else if (Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) {
    return EFI_UNSUPPORTED;
  }

  const VARIABLE_SPACE Space = ComputeSpace(Attributes);
  *MaximumVariableStorageSize = Space.MaximumStorage;
  *RemainingVariableStorageSize = Space.Remaining;
  *MaximumVariableSize = Space.MaximumVariableSize;
  return EFI_SUCCESS;
}

BOOLEAN CheckRemainingSpace(UINT32 Attributes, VARIABLE_SPACE_REQUEST *const *Requests) {
  const UINT32 HeaderSize = RecordHeaderSize();
  UINT64 Remaining = ComputeSpace(Attributes).Remaining;

  UINT64 Needed = 0;
  for (VARIABLE_SPACE_REQUEST *const *Each = Requests; Each != nullptr && *Each != nullptr;
       Each++) {
    VARIABLE_SPACE_REQUEST &Request = **Each;
    const UINT64 Size = AlignUp64(static_cast<UINT64>(HeaderSize) +
                                      VariableNameSize(Request.VariableName) + Request.VariableSize,
                                  4);
    // Sizes this large fit nowhere; the comparison below refuses them.
    Request.VariableSize = Size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<UINTN>(Size);
    Needed += Size;
  }
  if (Remaining >= Needed) {
    return TRUE;
  }
  if (gAtRuntime) {
    return FALSE;
  }

  // Before run time a reclaim gives back the room of the records replaced.
  VARIABLE_STORE_AREA NvArea;
  const bool HaveNv = StoreSlotArea(VARIABLE_STORE_NV_CACHE, &NvArea);
  for (VARIABLE_SPACE_REQUEST *const *Each = Requests; Each != nullptr && *Each != nullptr;
       Each++) {
    const VARIABLE_SPACE_REQUEST &Request = **Each;
    if (HaveNv) {
      VARIABLE_POSITION Position = {nullptr, nullptr, NvArea.End, NvArea.Start, FALSE};
      VARIABLE_RECORD Existing;
      if (!EFI_ERROR(FindVariableInStore(Request.VariableName, Request.VendorGuid,
                                         RUNTIME_CHECK::APPLIED, &Position,
                                         gVariableState->AuthFormat)) &&
          CurrentRecord(Position, &Existing)) {
        Remaining += StoredRecordSize(Existing);
      }
    }
    if (Request.VariableSize > Remaining) {
      return FALSE;
    }
    Remaining -= Request.VariableSize;
  }
  return TRUE;
}

// It fills the MM variable protocol's slot as it stands.
[[maybe_unused]] constexpr EFI_QUERY_VARIABLE_INFO QUERY_VARIABLE_INFO_MEMBER = &QueryVariableInfo;

} // namespace Ostrel
