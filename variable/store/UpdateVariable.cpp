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
  RETURN_IF_ERROR(
      WriteVariableStore(StoreKindOf(Target), STORE_LOCATION::ADDRESS, gVariableState->FvbInstance,
                         AddressOf(Record + VAR_RECORD_STATE_OFFSET), sizeof(Byte), &Byte));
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
[[nodiscard]] EFI_STATUS Finish(bool ExistedInNv, UINT32 Attributes) {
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
  // Every piece goes by its offset in the NV store.
  const auto Write = [Fvb](UINT32 At, UINT32 Size, UINT8 *Bytes) {
    return WriteVariableStore(VARIABLE_STORE_KIND::NON_VOLATILE, STORE_LOCATION::OFFSET, Fvb, At,
                              Size, Bytes);
  };
  RETURN_IF_ERROR(Write(Offset, HeaderSize, Scratch));
  Scratch[VAR_RECORD_STATE_OFFSET] = VAR_STATE_HEADER_VALID;
  RETURN_IF_ERROR(Write(Offset + VAR_RECORD_STATE_OFFSET, 1, Scratch + VAR_RECORD_STATE_OFFSET));
  RETURN_IF_ERROR(Write(Offset + HeaderSize, VarSize - HeaderSize, Scratch + HeaderSize));
  Scratch[VAR_RECORD_STATE_OFFSET] = VAR_STATE_ADDED;
  RETURN_IF_ERROR(Write(Offset + VAR_RECORD_STATE_OFFSET, 1, Scratch + VAR_RECORD_STATE_OFFSET));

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

// An update as it goes: the request, where its variable was found (Position,
// in the searched store) and where its records lie in the store writes go to
// (Target), its stored record, and the new record as it is assembled in the
// scratch area.
struct UPDATE {
  const VARIABLE_UPDATE_REQUEST &Request;
  VARIABLE_POSITION *Position;
  VARIABLE_POSITION Target;
  bool Existed;
  bool ExistedInNv;
  VARIABLE_RECORD Old;
  UINT8 *Scratch;
  UINT32 NameSize;
  const UINT8 *NewData;
  UINT32 NewDataSize;
  bool Merged; // the new data is already in place in the scratch area
  EFI_TIME GivenStamp;
};

bool IsNonVolatile(const UPDATE &Update) {
  return (Update.Request.Attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
}

// A variable found in the HOB store is written to the NV store: look for it
// there instead. Deleting one that only the HOB store holds is done by the HOB
// flush, which drops the HOB copy; *Done is then set.
void RedirectFromHob(const VARIABLE_UPDATE_REQUEST &Request, VARIABLE_POSITION *Position,
                     bool *Done) {
  VARIABLE_STORE_AREA HobArea;
  if (Position->Current == nullptr || !StoreSlotArea(VARIABLE_STORE_HOB, &HobArea) ||
      Position->Start != HobArea.Start) {
    return;
  }
  VARIABLE_STORE_AREA NvArea = {};
  (void)StoreSlotArea(VARIABLE_STORE_NV_CACHE, &NvArea);
  *Position = {nullptr, nullptr, NvArea.End, NvArea.Start, FALSE};
  if (EFI_ERROR(FindVariableInStore(Request.VariableName, Request.VendorGuid,
                                    RUNTIME_CHECK::APPLIED, Position,
                                    gVariableState->AuthFormat)) &&
      IsDeleteRequest(Request.Attributes, Request.DataSize)) {
    FlushHobStore(Request.VariableName, Request.VendorGuid);
    *Done = true;
  }
}

// At run time only non-volatile variables with runtime access change.
[[nodiscard]] EFI_STATUS CheckRuntimeChange(const UPDATE &Update) {
  if (!gAtRuntime) {
    return EFI_SUCCESS;
  }
  if (Update.Existed) {
    if (Update.Target.Volatile) {
      return EFI_WRITE_PROTECTED;
    }
    return (Update.Old.Attributes & RUNTIME_NV_ATTRIBUTES) == RUNTIME_NV_ATTRIBUTES
               ? EFI_SUCCESS
               : EFI_INVALID_PARAMETER;
  }
  return (Update.Request.Attributes & RUNTIME_NV_ATTRIBUTES) == RUNTIME_NV_ATTRIBUTES
             ? EFI_SUCCESS
             : EFI_INVALID_PARAMETER;
}

// Deletes the existing variable; an NV one leaves the HOB store too.
[[nodiscard]] EFI_STATUS DeleteExisting(const UPDATE &Update) {
  RETURN_IF_ERROR(DeleteRecords(*Update.Position, Update.Target));
  if (!Update.Target.Volatile) {
    FlushHobStore(Update.Request.VariableName, Update.Request.VendorGuid);
  }
  return Finish(Update.ExistedInNv, Update.Request.Attributes);
}

// The same data again, with no append and no time stamp, changes nothing.
bool IsSameData(const UPDATE &Update) {
  const VARIABLE_UPDATE_REQUEST &Request = Update.Request;
  return Update.Old.DataSize == Request.DataSize &&
         CompareMem(Update.Old.Data, Request.Data, Request.DataSize) == 0 &&
         (Request.Attributes & EFI_VARIABLE_APPEND_WRITE) == 0 && Request.TimeStamp == nullptr;
}

// The old data and the appended data, built where the new record's data
// goes. The scratch area bounds it as much as the size limit does.
[[nodiscard]] EFI_STATUS MergeAppend(UPDATE *Update) {
  const UINTN DataSize = Update->Request.DataSize;
  const UINT32 DataOffset = RecordHeaderSize() + Update->NameSize;
  UINT32 Limit = VariableSizeLimit(Update->Request.Attributes);
  Limit = Limit < gVariableState->ScratchSize ? Limit : gVariableState->ScratchSize;
  if (DataOffset > Limit || Update->Old.DataSize > Limit - DataOffset ||
      DataSize > Limit - DataOffset - Update->Old.DataSize) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 *Merged = Update->Scratch + DataOffset;
  CopyMem(Merged, Update->Old.Data, Update->Old.DataSize);
  CopyMem(Merged + Update->Old.DataSize, Update->Request.Data, DataSize);
  Update->NewData = Merged;
  Update->NewDataSize = Update->Old.DataSize + static_cast<UINT32>(DataSize);
  Update->Merged = true;
  return EFI_SUCCESS;
}

// The time stamp the new record carries: a time-based write's own, except
// that an append keeps the stored one when that is later.
EFI_TIME NewTimeStamp(const UPDATE &Update) {
  const VARIABLE_UPDATE_REQUEST &Request = Update.Request;
  EFI_TIME Stamp = {};
  if (!gVariableState->AuthFormat ||
      (Request.Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) == 0 ||
      Request.TimeStamp == nullptr) {
    return Stamp;
  }
  if ((Request.Attributes & EFI_VARIABLE_APPEND_WRITE) == 0) {
    return Update.GivenStamp;
  }
  if (Update.Existed) {
    return IsLaterTime(Update.Old.TimeStamp, Update.GivenStamp) ? Update.Old.TimeStamp
                                                                : Update.GivenStamp;
  }
  return Stamp;
}

// Assembles the new record in the scratch area, its state still 0xFF.
VARIABLE_RECORD AssembleRecord(const UPDATE &Update) {
  const VARIABLE_UPDATE_REQUEST &Request = Update.Request;
  UINT8 *Scratch = Update.Scratch;
  const UINT32 HeaderSize = RecordHeaderSize();
  const EFI_TIME Stamp = NewTimeStamp(Update);
  const UINT32 StoredAttributes = Request.Attributes & ~EFI_VARIABLE_APPEND_WRITE;
  BuildHeader(Scratch, StoredAttributes, Update.NameSize, Update.NewDataSize, Request.VendorGuid,
              Request.KeyIndex, Request.MonotonicCount, Stamp);
  CopyMem(Scratch + HeaderSize, Request.VariableName, Update.NameSize);
  if (!Update.Merged) {
    CopyMem(Scratch + HeaderSize + Update.NameSize, Update.NewData, Update.NewDataSize);
  }
  const UINT32 VarSize = HeaderSize + Update.NameSize + Update.NewDataSize;
  return {.Header = Scratch,
          .State = VAR_STATE_ADDED,
          .Attributes = StoredAttributes,
          .NameSize = Update.NameSize,
          .DataSize = Update.NewDataSize,
          .VendorGuid = *Request.VendorGuid,
          .MonotonicCount = Request.MonotonicCount,
          .TimeStamp = Stamp,
          .KeyIndex = Request.KeyIndex,
          .Name = Scratch + HeaderSize,
          .Data = Scratch + HeaderSize + Update.NameSize,
          .Next = Scratch + HEADER_ALIGN(VarSize)};
}

UINT32 VarSizeOf(const VARIABLE_RECORD &Record) {
  return static_cast<UINT32>(Record.Data + Record.DataSize - Record.Header);
}

// Once the new record is known to fit, the old one goes into deleted
// transition, so that a reset before the new one is complete leaves it
// readable. An older record in transition is deleted first: a variable never
// has two, so there is no doubt which is its value.
[[nodiscard]] EFI_STATUS RetireOldRecord(UPDATE *Update) {
  VARIABLE_POSITION &Target = Update->Target;
  if (!Update->Existed) {
    return EFI_SUCCESS;
  }
  if (Target.InTransition != nullptr) {
    RETURN_IF_ERROR(WriteState(Target, Target.InTransition,
                               SearchedState(*Update->Position, Update->Position->InTransition) &
                                   VAR_STATE_DELETED_MASK));
    Target.InTransition = nullptr;
    Update->Position->InTransition = nullptr;
  }
  return WriteState(Target, Target.Current, Update->Old.State & VAR_STATE_IN_TRANSITION_MASK);
}

// Whether the new record fits the NV store and its quotas.
struct NV_ROOM {
  bool OutOfSpace;
  bool UserFull;    // a user variable beyond the user quota
  bool RuntimeFull; // beyond what may be used after exit-boot-services
};

NV_ROOM CheckNvRoom(const VARIABLE_RECORD &NewRecord) {
  const VARIABLE_SERVICE_STATE *State = gVariableState;
  const UINT32 VarSize = VarSizeOf(NewRecord);
  NV_ROOM Room = {};
  Room.UserFull =
      IsUserVariable(NewRecord) &&
      static_cast<UINT64>(State->CommonUserTotalSize) + VarSize > State->CommonUserSpace;
  Room.RuntimeFull =
      static_cast<UINT64>(State->CommonTotalSize) + VarSize > State->CommonRuntimeSpace;
  if (NewRecord.Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) {
    Room.OutOfSpace =
        static_cast<UINT64>(State->HwErrTotalSize) + VarSize > HARDWARE_ERROR_VARIABLE_STORAGE_SIZE;
  } else {
    Room.OutOfSpace = static_cast<UINT64>(State->CommonTotalSize) + VarSize > State->CommonSpace ||
                      (gAtRuntime && Room.RuntimeFull) || Room.UserFull;
  }
  // Whatever the totals say, a record never runs past the NV store.
  Room.OutOfSpace =
      Room.OutOfSpace || static_cast<UINT64>(State->NvLastOffset) + VarSize > NvStoreCapacity();
  return Room;
}

// The NV store is full: at run time the write fails; before it, a reclaim
// with the new record makes room, or the write fails with its status. The
// error flag records why.
[[nodiscard]] EFI_STATUS ReclaimForNvRecord(UPDATE *Update, const VARIABLE_RECORD &NewRecord,
                                            const NV_ROOM &Room) {
  const VARIABLE_SERVICE_STATE *State = gVariableState;
  const UINT32 VarSize = VarSizeOf(NewRecord);
  if (gAtRuntime) {
    if (Room.UserFull) {
      RecordErrorFlag(VAR_ERROR_FLAG_USER_ERROR);
    }
    if (Room.RuntimeFull) {
      RecordErrorFlag(VAR_ERROR_FLAG_SYSTEM_ERROR);
    }
    return EFI_OUT_OF_RESOURCES;
  }
  const EFI_STATUS Status =
      Reclaim(VARIABLE_STORE_KIND::NON_VOLATILE,
              {&Update->Target, Update->Scratch, StoredRecordSize(NewRecord)});
  if (EFI_ERROR(Status)) {
    if (State->CommonUserSpace < static_cast<UINT64>(State->CommonUserTotalSize) + VarSize) {
      RecordErrorFlag(VAR_ERROR_FLAG_USER_ERROR);
    }
    if (State->CommonSpace < static_cast<UINT64>(State->CommonTotalSize) + VarSize) {
      RecordErrorFlag(VAR_ERROR_FLAG_SYSTEM_ERROR);
    }
    return Status;
  }
  if (Update->ExistedInNv) {
    Update->Position->Current = InNvCache(Update->Target, Update->Target.Current);
    Update->Position->InTransition = nullptr;
  }
  FlushHobStore(Update->Request.VariableName, Update->Request.VendorGuid);
  return Finish(Update->ExistedInNv, Update->Request.Attributes);
}

// The new record into the volatile store: appended, or with a reclaim when
// the store is full (which drops the old records itself). *Reclaimed is set
// then.
[[nodiscard]] EFI_STATUS WriteVolatileRecord(UPDATE *Update, const VARIABLE_RECORD &NewRecord,
                                             bool *Reclaimed) {
  VARIABLE_SERVICE_STATE *State = gVariableState;
  const UINT32 VarSize = VarSizeOf(NewRecord);
  if (static_cast<UINT64>(State->VolatileLastOffset) + VarSize > VOLATILE_STORE_SIZE) {
    RETURN_IF_ERROR(Reclaim(VARIABLE_STORE_KIND::VOLATILE,
                            {&Update->Target, Update->Scratch, StoredRecordSize(NewRecord)}));
    if (Update->Existed) {
      Update->Position->Current = Update->Target.Current;
      Update->Position->InTransition = nullptr;
    }
    *Reclaimed = true;
    return EFI_SUCCESS;
  }
  RETURN_IF_ERROR(RetireOldRecord(Update));
  Update->Scratch[VAR_RECORD_STATE_OFFSET] = VAR_STATE_ADDED;
  RETURN_IF_ERROR(WriteVariableStore(VARIABLE_STORE_KIND::VOLATILE, STORE_LOCATION::OFFSET, nullptr,
                                     State->VolatileLastOffset, VarSize, Update->Scratch));
  State->VolatileLastOffset += StoredRecordSize(NewRecord);
  return EFI_SUCCESS;
}

// Writes the assembled record, then deletes the old one. A store without
// room is left as it was unless a reclaim makes room, which drops the old
// records itself.
[[nodiscard]] EFI_STATUS WriteNewRecord(UPDATE *Update) {
  const VARIABLE_RECORD NewRecord = AssembleRecord(*Update);
  if (IsNonVolatile(*Update)) {
    const NV_ROOM Room = CheckNvRoom(NewRecord);
    if (Room.OutOfSpace || Update->Request.Placement == NV_PLACEMENT::BY_RECLAIM) {
      return ReclaimForNvRecord(Update, NewRecord, Room);
    }
    RETURN_IF_ERROR(RetireOldRecord(Update));
    RETURN_IF_ERROR(AppendToNvStore(Update->Scratch, VarSizeOf(NewRecord),
                                    Update->Request.Attributes, NewRecord));
  } else {
    bool Reclaimed = false;
    RETURN_IF_ERROR(WriteVolatileRecord(Update, NewRecord, &Reclaimed));
    if (Reclaimed) {
      return Finish(Update->ExistedInNv, Update->Request.Attributes);
    }
  }

  // The new record is in place: the old one goes.
  if (Update->Existed) {
    RETURN_IF_ERROR(DeleteRecords(*Update->Position, Update->Target));
  }
  if (IsNonVolatile(*Update)) {
    FlushHobStore(Update->Request.VariableName, Update->Request.VendorGuid);
  }
  return Finish(Update->ExistedInNv, Update->Request.Attributes);
}

// A change of an existing variable: a deletion, the same data, or a new
// value (merged with the old one for an append). *Done is set when the
// update ends here.
[[nodiscard]] EFI_STATUS ChangeExisting(UPDATE *Update, bool *Done) {
  const VARIABLE_UPDATE_REQUEST &Request = Update->Request;
  *Done = true;
  if (IsDeleteRequest(Request.Attributes, Request.DataSize) ||
      (Request.Attributes & ACCESS_ATTRIBUTES) == 0) {
    return DeleteExisting(*Update);
  }
  if (IsSameData(*Update)) {
    return Finish(Update->ExistedInNv, Request.Attributes);
  }
  if ((Request.Attributes & EFI_VARIABLE_APPEND_WRITE) == 0 &&
      !FitsScratch(RecordHeaderSize(), Update->NameSize, Request.DataSize)) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Request.Attributes & EFI_VARIABLE_APPEND_WRITE) {
    RETURN_IF_ERROR(MergeAppend(Update));
  }
  *Done = false;
  return EFI_SUCCESS;
}

// A variable that does not exist yet: created, unless the request has
// nothing to create. *Done is set when the update ends here.
[[nodiscard]] EFI_STATUS CheckCreation(const UPDATE &Update, bool *Done) {
  const VARIABLE_UPDATE_REQUEST &Request = Update.Request;
  *Done = true;
  if (Request.DataSize == 0 && (Request.Attributes & EFI_VARIABLE_APPEND_WRITE)) {
    return Finish(Update.ExistedInNv, Request.Attributes);
  }
  if (Request.DataSize == 0 || (Request.Attributes & ACCESS_ATTRIBUTES) == 0) {
    return EFI_NOT_FOUND;
  }
  RETURN_IF_ERROR(CheckRuntimeChange(Update));
  if (!FitsScratch(RecordHeaderSize(), Update.NameSize, Request.DataSize)) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Done = false;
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

EFI_STATUS UpdateVariable(const VARIABLE_UPDATE_REQUEST &Request, VARIABLE_POSITION *Position) {
  VARIABLE_SERVICE_STATE *State = gVariableState;
  if (State->FvbInstance == nullptr &&
      (Request.Attributes & (EFI_VARIABLE_NON_VOLATILE | VARIABLE_ATTRIBUTES_AUTHENTICATION)) !=
          0) {
    return EFI_NOT_AVAILABLE_YET;
  }
  bool Done = false;
  RedirectFromHob(Request, Position, &Done);
  if (Done) {
    return EFI_SUCCESS;
  }

  UPDATE Update = {.Request = Request,
                   .Position = Position,
                   .Target = *Position,
                   .Existed = false,
                   .ExistedInNv = false,
                   .Old = {},
                   .Scratch = ScratchArea(),
                   .NameSize = static_cast<UINT32>(VariableNameSize(Request.VariableName)),
                   .NewData = static_cast<const UINT8 *>(Request.Data),
                   .NewDataSize = static_cast<UINT32>(Request.DataSize),
                   .Merged = false,
                   .GivenStamp = {}};
  if (Position->Current != nullptr && !Position->Volatile) {
    Update.Target = InNvStore(*Position);
  }
  Update.Existed = Update.Target.Current != nullptr;
  Update.ExistedInNv = Update.Existed && !Update.Target.Volatile;
  // A delete by attributes 0 names no store: it is an NV write all the same
  // when the variable is in the NV store, and waits for the write service.
  if (State->FvbInstance == nullptr && Update.ExistedInNv) {
    return EFI_NOT_AVAILABLE_YET;
  }
  // The stamp is read before the scratch area is cleared, wherever it lies.
  if (Request.TimeStamp != nullptr) {
    CopyMem(&Update.GivenStamp, Request.TimeStamp, sizeof(Update.GivenStamp));
  }
  SetMem(Update.Scratch, State->ScratchSize, VAR_STATE_ERASED);

  if (Update.Existed) {
    if (!CurrentRecord(*Position, &Update.Old)) {
      return EFI_INVALID_PARAMETER;
    }
    RETURN_IF_ERROR(CheckRuntimeChange(Update));
    const EFI_STATUS Status = ChangeExisting(&Update, &Done);
    if (Done || EFI_ERROR(Status)) {
      return Status;
    }
  } else {
    const EFI_STATUS Status = CheckCreation(Update, &Done);
    if (Done || EFI_ERROR(Status)) {
      return Status;
    }
  }
  return WriteNewRecord(&Update);
}

} // namespace Ostrel
