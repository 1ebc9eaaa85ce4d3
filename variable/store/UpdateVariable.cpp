// The core update: delete, same-data rewrite, append, replacement, and the
// out-of-space paths, on the volatile and the NV store.
#include "variable/store/UpdateVariable.h"
#include "VariableAttributes.h"
#include "base/BaseMemory.h"
#include "variable/check/ErrorFlag.h"
#include "variable/service/RuntimeCacheSync.h"
#include "variable/store/HobStoreFlush.h"
#include "variable/store/Reclaim.h"
#include "variable/store/TimeStamp.h"
#include "variable/store/VariableLookup.h"
#include "variable/store/WriteVariableStore.h"

namespace Ostrel {

namespace {

constexpr UINT32 ACCESS_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 RUNTIME_NV_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS;

UINT8 *Translate(const UINT8 *Pointer, const UINT8 *From, UINT8 *To) {
  return Pointer == nullptr ? nullptr : To + (Pointer - From);
}

// The same records in the store at NvStoreBase: same offsets from the first record.
VARIABLE_POSITION InNvStore(const VARIABLE_POSITION &Position) {
  UINT8 *LiveStart = PointerAt<UINT8>(gVariableState->NvStoreBase) + VARIABLE_FIRST_RECORD_OFFSET;
  return {Translate(Position.Current, Position.Start, LiveStart),
          Translate(Position.InTransition, Position.Start, LiveStart),
          Translate(Position.End, Position.Start, LiveStart), LiveStart, FALSE};
}

// Where a position of the store at NvStoreBase lies in the NV cache.
UINT8 *InNvCache(const VARIABLE_POSITION &Target, const UINT8 *Live) {
  return Translate(Live, Target.Start,
                   reinterpret_cast<UINT8 *>(gNvVariableCache) + VARIABLE_FIRST_RECORD_OFFSET);
}

// One state byte of a record of Target's store; the NV cache follows the NV
// store only once the device holds the byte.
[[nodiscard]] EFI_STATUS WriteState(const VARIABLE_POSITION &Target, const UINT8 *Record,
                                    UINT8 State) {
  UINT8 Byte = State;
  RETURN_IF_ERROR(WriteVariableStore(Target.Volatile, FALSE, gVariableState->FvbInstance,
                                     AddressOf(Record + VAR_RECORD_STATE_OFFSET), sizeof(Byte),
                                     &Byte));
  if (!Target.Volatile) {
    InNvCache(Target, Record)[VAR_RECORD_STATE_OFFSET] = Byte;
  }
  return EFI_SUCCESS;
}

// The state of a record of the searched store (the NV cache or the volatile store).
UINT8 SearchedState(const VARIABLE_POSITION &Position, const UINT8 *Record) {
  VARIABLE_RECORD Read;
  return ReadRecord(Record, Position.End, gVariableState->AuthFormat, &Read) ? Read.State
                                                                             : VAR_STATE_ERASED;
}

// Deletes the variable: the older record in transition first, then the
// current one. The first failure ends it.
[[nodiscard]] EFI_STATUS DeleteRecords(const VARIABLE_POSITION &Position,
                                       const VARIABLE_POSITION &Target) {
  if (Target.InTransition != nullptr) {
    RETURN_IF_ERROR(
        WriteState(Target, Target.InTransition,
                   SearchedState(Position, Position.InTransition) & VAR_STATE_DELETED_MASK));
  }
  return WriteState(Target, Target.Current,
                    SearchedState(Position, Position.Current) & VAR_STATE_DELETED_MASK);
}

// The last step of every successful update: the normal world's copy of the
// store that changed follows it.
[[nodiscard]] EFI_STATUS Finish(EFI_STATUS Status, bool ExistedInNv, UINT32 Attributes) {
  if (EFI_ERROR(Status)) {
    return Status;
  }
  RUNTIME_CACHE_CONTEXT &Caches = gVariableState->RuntimeCache;
  RUNTIME_CACHE *Cache = ExistedInNv || (Attributes & EFI_VARIABLE_NON_VOLATILE)
                             ? &Caches.NvCache
                             : &Caches.VolatileCache;
  return SynchronizeWholeRuntimeCache(Cache);
}

bool FitsScratch(UINT64 HeaderSize, UINT64 NameSize, UINT64 DataSize) {
  return HeaderSize + NameSize + DataSize <= gVariableState->ScratchSize;
}

// Fills the fields both header forms share and puts the header at Scratch.
template <typename HEADER>
void PlaceHeader(UINT8 *Scratch, HEADER Header, UINT32 Attributes, UINT32 NameSize, UINT32 DataSize,
                 const EFI_GUID *VendorGuid) {
  Header.Marker = VAR_RECORD_MARKER;
  Header.State = VAR_STATE_ERASED;
  Header.Reserved = 0;
  Header.Attributes = Attributes;
  Header.NameSize = NameSize;
  Header.DataSize = DataSize;
  Header.VendorGuid = *VendorGuid;
  CopyMem(Scratch, &Header, sizeof(Header));
}

// Header of the new record in the scratch area, State still 0xFF.
void BuildHeader(UINT8 *Scratch, UINT32 Attributes, UINT32 NameSize, UINT32 DataSize,
                 const EFI_GUID *VendorGuid, UINT32 KeyIndex, UINT64 MonotonicCount,
                 const EFI_TIME &TimeStamp) {
  if (gVariableState->AuthFormat) {
    AUTH_VARIABLE_RECORD_HEADER Header = {};
    Header.MonotonicCount = MonotonicCount;
    Header.TimeStamp = TimeStamp;
    Header.KeyIndex = KeyIndex;
    PlaceHeader(Scratch, Header, Attributes, NameSize, DataSize, VendorGuid);
  } else {
    PlaceHeader(Scratch, VARIABLE_RECORD_HEADER{}, Attributes, NameSize, DataSize, VendorGuid);
  }
}

// Appends the assembled record to the NV store in four writes: the header
// while its state is 0xFF, the state 0x7F, name and data, the state 0x3F.
// The NV cache and the totals follow once all four are on the device.
[[nodiscard]] EFI_STATUS AppendToNvStore(UINT8 *Scratch, UINT32 VarSize, UINT32 Attributes,
                                         const VARIABLE_RECORD &NewRecord) {
  VARIABLE_SERVICE_STATE *State = gVariableState;
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = State->FvbInstance;
  const UINT32 HeaderSize = RecordHeaderSize();
  const UINT32 Offset = State->NvLastOffset;
  RETURN_IF_ERROR(WriteVariableStore(FALSE, TRUE, Fvb, Offset, HeaderSize, Scratch));
  Scratch[VAR_RECORD_STATE_OFFSET] = VAR_STATE_HEADER_VALID;
  RETURN_IF_ERROR(WriteVariableStore(FALSE, TRUE, Fvb, Offset + VAR_RECORD_STATE_OFFSET, 1,
                                     Scratch + VAR_RECORD_STATE_OFFSET));
  RETURN_IF_ERROR(WriteVariableStore(FALSE, TRUE, Fvb, Offset + HeaderSize, VarSize - HeaderSize,
                                     Scratch + HeaderSize));
  Scratch[VAR_RECORD_STATE_OFFSET] = VAR_STATE_ADDED;
  RETURN_IF_ERROR(WriteVariableStore(FALSE, TRUE, Fvb, Offset + VAR_RECORD_STATE_OFFSET, 1,
                                     Scratch + VAR_RECORD_STATE_OFFSET));

  CopyMem(reinterpret_cast<UINT8 *>(gNvVariableCache) + Offset, Scratch, VarSize);
  const UINT32 AlignedSize = HEADER_ALIGN(VarSize);
  State->NvLastOffset += AlignedSize;
  if (Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) {
    State->HwErrTotalSize += AlignedSize;
  } else {
    State->CommonTotalSize += AlignedSize;
    if (IsUserVariable(NewRecord)) {
      State->CommonUserTotalSize += AlignedSize;
    }
  }
  return EFI_SUCCESS;
}

} // namespace

UINT32 VariableSizeLimit(UINT32 Attributes) {
  if (Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) {
    return MAX_HARDWARE_ERROR_VARIABLE_SIZE;
  }
  if (Attributes & VARIABLE_ATTRIBUTES_AUTHENTICATION) {
    return gVariableState->MaxAuthVariableSize;
  }
  if (Attributes & EFI_VARIABLE_NON_VOLATILE) {
    return gVariableState->MaxVariableSize;
  }
  return gVariableState->VolatileVariableLimit;
}

EFI_STATUS UpdateVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, const VOID *Data,
                          UINTN DataSize, UINT32 Attributes, UINT32 KeyIndex, UINT64 MonotonicCount,
                          VARIABLE_POSITION *Position, const EFI_TIME *TimeStamp) {
  VARIABLE_SERVICE_STATE *State = gVariableState;
  const BOOLEAN AuthFormat = State->AuthFormat;
  const UINT32 HeaderSize = RecordHeaderSize(AuthFormat);
  const bool Delete = IsDeleteRequest(Attributes, DataSize);

  if (State->FvbInstance == nullptr &&
      (Attributes & (EFI_VARIABLE_NON_VOLATILE | VARIABLE_ATTRIBUTES_AUTHENTICATION)) != 0) {
    return EFI_NOT_AVAILABLE_YET;
  }

  // A variable found in the HOB store is written to the NV store: look for
  // it there instead. Deleting one that only the HOB store holds is done by
  // the HOB flush, which drops the HOB copy.
  VARIABLE_STORE_AREA HobArea;
  if (Position->Current != nullptr && StoreSlotArea(VARIABLE_STORE_HOB, &HobArea) &&
      Position->Start == HobArea.Start) {
    VARIABLE_STORE_AREA NvArea = {};
    (void)StoreSlotArea(VARIABLE_STORE_NV_CACHE, &NvArea);
    *Position = {nullptr, nullptr, NvArea.End, NvArea.Start, FALSE};
    if (EFI_ERROR(FindVariableInStore(VariableName, VendorGuid, FALSE, Position, AuthFormat)) &&
        Delete) {
      FlushHobStore(VariableName, VendorGuid);
      return EFI_SUCCESS;
    }
  }

  VARIABLE_POSITION Target = *Position;
  if (Position->Current != nullptr && !Position->Volatile) {
    Target = InNvStore(*Position);
  }
  const bool Existed = Target.Current != nullptr;
  const bool ExistedInNv = Existed && !Target.Volatile;
  // A delete by attributes 0 names no store: it is an NV write all the same
  // when the variable is in the NV store, and waits for the write service.
  if (State->FvbInstance == nullptr && ExistedInNv) {
    return EFI_NOT_AVAILABLE_YET;
  }

  // The stamp is read before the scratch area is cleared, wherever it lies.
  EFI_TIME GivenStamp = {};
  if (TimeStamp != nullptr) {
    CopyMem(&GivenStamp, TimeStamp, sizeof(GivenStamp));
  }

  UINT8 *Scratch = ScratchArea();
  SetMem(Scratch, State->ScratchSize, VAR_STATE_ERASED);

  const UINT32 NameSize = static_cast<UINT32>(VariableNameSize(VariableName));
  const UINT8 *NewData = static_cast<const UINT8 *>(Data);
  UINT32 NewDataSize = static_cast<UINT32>(DataSize);
  bool Merged = false;
  VARIABLE_RECORD Old = {};

  if (Existed) {
    if (!CurrentRecord(*Position, &Old)) {
      return EFI_INVALID_PARAMETER;
    }
    if (gAtRuntime) {
      if (Target.Volatile) {
        return EFI_WRITE_PROTECTED;
      }
      if ((Old.Attributes & RUNTIME_NV_ATTRIBUTES) != RUNTIME_NV_ATTRIBUTES) {
        return EFI_INVALID_PARAMETER;
      }
    }

    if (Delete || (Attributes & ACCESS_ATTRIBUTES) == 0) {
      RETURN_IF_ERROR(DeleteRecords(*Position, Target));
      if (!Target.Volatile) {
        FlushHobStore(VariableName, VendorGuid);
      }
      return Finish(EFI_SUCCESS, ExistedInNv, Attributes);
    }

    if (Old.DataSize == DataSize && CompareMem(Old.Data, Data, DataSize) == 0 &&
        (Attributes & EFI_VARIABLE_APPEND_WRITE) == 0 && TimeStamp == nullptr) {
      return Finish(EFI_SUCCESS, ExistedInNv, Attributes);
    }

    if ((Attributes & EFI_VARIABLE_APPEND_WRITE) == 0 &&
        !FitsScratch(HeaderSize, NameSize, DataSize)) {
      return EFI_OUT_OF_RESOURCES;
    }
    if (Old.State == VAR_STATE_ADDED || Old.State == VAR_STATE_IN_TRANSITION) {
      if (Attributes & EFI_VARIABLE_APPEND_WRITE) {
        // The merged data is built where the new record's data goes. The
        // scratch area bounds it as much as the size limit does.
        const UINT32 DataOffset = HeaderSize + NameSize;
        UINT32 Limit = VariableSizeLimit(Attributes);
        Limit = Limit < State->ScratchSize ? Limit : State->ScratchSize;
        if (DataOffset > Limit || Old.DataSize > Limit - DataOffset ||
            DataSize > Limit - DataOffset - Old.DataSize) {
          return EFI_INVALID_PARAMETER;
        }
        CopyMem(Scratch + DataOffset, Old.Data, Old.DataSize);
        CopyMem(Scratch + DataOffset + Old.DataSize, Data, DataSize);
        NewData = Scratch + DataOffset;
        NewDataSize = Old.DataSize + static_cast<UINT32>(DataSize);
        Merged = true;
      }
      RETURN_IF_ERROR(WriteState(Target, Target.Current, Old.State & VAR_STATE_IN_TRANSITION_MASK));
    }
  } else {
    if (DataSize == 0 && (Attributes & EFI_VARIABLE_APPEND_WRITE)) {
      return Finish(EFI_SUCCESS, ExistedInNv, Attributes);
    }
    if (DataSize == 0 || (Attributes & ACCESS_ATTRIBUTES) == 0) {
      return EFI_NOT_FOUND;
    }
    if (gAtRuntime && (Attributes & RUNTIME_NV_ATTRIBUTES) != RUNTIME_NV_ATTRIBUTES) {
      return EFI_INVALID_PARAMETER;
    }
    if (!FitsScratch(HeaderSize, NameSize, DataSize)) {
      return EFI_OUT_OF_RESOURCES;
    }
  }

  // Assemble the new record in the scratch area.
  EFI_TIME Stamp = {};
  if (AuthFormat && (Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) &&
      TimeStamp != nullptr) {
    if ((Attributes & EFI_VARIABLE_APPEND_WRITE) == 0) {
      Stamp = GivenStamp;
    } else if (Existed) {
      Stamp = IsLaterTime(Old.TimeStamp, GivenStamp) ? Old.TimeStamp : GivenStamp;
    }
  }
  const UINT32 StoredAttributes = Attributes & ~EFI_VARIABLE_APPEND_WRITE;
  BuildHeader(Scratch, StoredAttributes, NameSize, NewDataSize, VendorGuid, KeyIndex,
              MonotonicCount, Stamp);
  CopyMem(Scratch + HeaderSize, VariableName, NameSize);
  if (!Merged) {
    CopyMem(Scratch + HeaderSize + NameSize, NewData, NewDataSize);
  }
  const UINT32 VarSize = HeaderSize + NameSize + NewDataSize;
  const UINT32 AlignedSize = HEADER_ALIGN(VarSize);
  const VARIABLE_RECORD NewRecord = {.Header = Scratch,
                                     .State = VAR_STATE_ADDED,
                                     .Attributes = StoredAttributes,
                                     .NameSize = NameSize,
                                     .DataSize = NewDataSize,
                                     .VendorGuid = *VendorGuid,
                                     .MonotonicCount = MonotonicCount,
                                     .TimeStamp = Stamp,
                                     .KeyIndex = KeyIndex,
                                     .Name = Scratch + HeaderSize,
                                     .Data = Scratch + HeaderSize + NameSize,
                                     .Next = Scratch + AlignedSize};

  if (Attributes & EFI_VARIABLE_NON_VOLATILE) {
    const bool User = IsUserVariable(NewRecord);
    const bool UserFull =
        User && static_cast<UINT64>(State->CommonUserTotalSize) + VarSize > State->CommonUserSpace;
    const bool RuntimeFull =
        static_cast<UINT64>(State->CommonTotalSize) + VarSize > State->CommonRuntimeSpace;
    bool OutOfSpace;
    if (Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) {
      OutOfSpace = static_cast<UINT64>(State->HwErrTotalSize) + VarSize >
                   HARDWARE_ERROR_VARIABLE_STORAGE_SIZE;
    } else {
      OutOfSpace = static_cast<UINT64>(State->CommonTotalSize) + VarSize > State->CommonSpace ||
                   (gAtRuntime && RuntimeFull) || UserFull;
    }
    // Whatever the totals say, a record never runs past the NV store.
    OutOfSpace =
        OutOfSpace || static_cast<UINT64>(State->NvLastOffset) + VarSize > NvStoreCapacity();
    if (OutOfSpace) {
      if (gAtRuntime) {
        if (UserFull) {
          RecordErrorFlag(VAR_ERROR_FLAG_USER_ERROR);
        }
        if (RuntimeFull) {
          RecordErrorFlag(VAR_ERROR_FLAG_SYSTEM_ERROR);
        }
        return EFI_OUT_OF_RESOURCES;
      }
      const EFI_STATUS Status =
          Reclaim(State->NvStoreBase, &State->NvLastOffset, FALSE, &Target, Scratch, AlignedSize);
      if (EFI_ERROR(Status)) {
        if (State->CommonUserSpace < static_cast<UINT64>(State->CommonUserTotalSize) + VarSize) {
          RecordErrorFlag(VAR_ERROR_FLAG_USER_ERROR);
        }
        if (State->CommonSpace < static_cast<UINT64>(State->CommonTotalSize) + VarSize) {
          RecordErrorFlag(VAR_ERROR_FLAG_SYSTEM_ERROR);
        }
        return Status;
      }
      if (ExistedInNv) {
        Position->Current = InNvCache(Target, Target.Current);
        Position->InTransition = nullptr;
      }
      FlushHobStore(VariableName, VendorGuid);
      return Finish(EFI_SUCCESS, ExistedInNv, Attributes);
    }
    RETURN_IF_ERROR(AppendToNvStore(Scratch, VarSize, Attributes, NewRecord));
  } else {
    if (static_cast<UINT64>(State->VolatileLastOffset) + VarSize > VOLATILE_STORE_SIZE) {
      RETURN_IF_ERROR(Reclaim(State->VolatileStoreBase, &State->VolatileLastOffset, TRUE, &Target,
                              Scratch, AlignedSize));
      if (Existed) {
        Position->Current = Target.Current;
        Position->InTransition = nullptr;
      }
      return Finish(EFI_SUCCESS, ExistedInNv, Attributes);
    }
    Scratch[VAR_RECORD_STATE_OFFSET] = VAR_STATE_ADDED;
    RETURN_IF_ERROR(
        WriteVariableStore(TRUE, TRUE, nullptr, State->VolatileLastOffset, VarSize, Scratch));
    State->VolatileLastOffset += AlignedSize;
  }

  // The new record is in place: the old one goes.
  if (Existed) {
    RETURN_IF_ERROR(DeleteRecords(*Position, Target));
  }
  if (Attributes & EFI_VARIABLE_NON_VOLATILE) {
    FlushHobStore(VariableName, VendorGuid);
  }
  return Finish(EFI_SUCCESS, ExistedInNv, Attributes);
}

} // namespace Ostrel
