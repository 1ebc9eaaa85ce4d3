// Reclaim of the volatile and the NV store, and the reclaim for the OS.
#include "variable/store/Reclaim.h"
#include "FtwProtocol.h"
#include "VariableAttributes.h"
#include "base/BaseMemory.h"
#include "base/ByteView.h"
#include "base/PoolBuffer.h"
#include "variable/OstrelImage.h"
#include "variable/check/ErrorFlag.h"
#include "variable/service/RuntimeCacheSync.h"
#include "variable/service/WriteService.h"
#include "variable/store/VariableLookup.h"

namespace Ostrel {

namespace {

// The bytes the records of each kind take in the NV store.
struct NV_TOTALS {
  UINT64 HwErr = 0;
  UINT64 Common = 0;
  UINT64 CommonUser = 0;
};

void Count(const VARIABLE_RECORD &Record, NV_TOTALS *Totals) {
  const UINT32 Size = StoredRecordSize(Record);
  if (Record.Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) {
    Totals->HwErr += Size;
  } else {
    Totals->Common += Size;
    if (IsUserVariable(Record)) {
      Totals->CommonUser += Size;
    }
  }
}

// Every record of the store counts, whatever its state: what is on the
// device until the next reclaim succeeds.
NV_TOTALS CountEveryRecord(const VARIABLE_STORE_AREA &Area) {
  NV_TOTALS Totals;
  for (const VARIABLE_RECORD &Record : StoreRecords(Area, gVariableState->AuthFormat)) {
    Count(Record, &Totals);
  }
  return Totals;
}

// The new store as it is built: the store header, then the records from the
// first record offset on. Limit is the store's Size, Capacity the buffer's.
struct STORE_IMAGE {
  UINT8 *Base;
  UINTN Limit;
  UINTN Capacity;
  UINTN Written; // the write position, from Base
};

// Copies Length bytes of a record to the write position in state 0x3F and
// moves the position past it, aligned. FALSE when it does not fit.
bool Place(STORE_IMAGE *Image, const UINT8 *Record, UINTN Length) {
  const UINTN Room = (Image->Limit < Image->Capacity ? Image->Limit : Image->Capacity);
  if (Image->Written > Room || Length > Room - Image->Written) {
    return false;
  }
  UINT8 *At = Image->Base + Image->Written;
  CopyMem(At, Record, Length);
  At[VAR_RECORD_STATE_OFFSET] = VAR_STATE_ADDED;
  const UINT64 Next = AlignUp64(static_cast<UINT64>(Image->Written) + Length, 4);
  Image->Written = static_cast<UINTN>(Next < Room ? Next : Room);
  return true;
}

// The bytes of a record: header, name and data, without the padding.
UINTN RecordLength(const VARIABLE_RECORD &Record) {
  return static_cast<UINTN>(Record.Data + Record.DataSize - Record.Header);
}

// The header Size of the store at Store, never more than Capacity.
UINT32 StoreSizeOf(const UINT8 *Store, UINTN Capacity) {
  UINT32 Size = 0;
  (void)ByteView(Store, Capacity).Read32(offsetof(VAR_STORE_HEADER, Size), &Size); // 0 if short
  return Size < Capacity ? Size : static_cast<UINT32>(Capacity);
}

// Where StoreBase lies in its FVB: the block of the volume's first block run
// that holds it, and the offset in that block.
[[nodiscard]] EFI_STATUS PlaceInVolume(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb,
                                       EFI_PHYSICAL_ADDRESS StoreBase, EFI_LBA *Lba,
                                       UINTN *Offset) {
  EFI_PHYSICAL_ADDRESS Physical = 0;
  UINT64 FvLength = 0;
  UINT16 HeaderLength = 0;
  EFI_FV_BLOCK_MAP_ENTRY Run = {};
  RETURN_IF_ERROR(Fvb->GetPhysicalAddress(Fvb, &Physical));
  const ByteView Header(PointerAt(Physical), offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) +
                                                 sizeof(EFI_FV_BLOCK_MAP_ENTRY));
  RETURN_IF_ERROR(Header.Read64(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), &FvLength));
  RETURN_IF_ERROR(Header.Read16(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), &HeaderLength));
  RETURN_IF_ERROR(Header.Read(offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap), &Run));
  if (FvLength <= HeaderLength || StoreBase < Physical || Run.Length == 0) {
    return EFI_ABORTED;
  }
  const UINT64 Block = (StoreBase - Physical) / Run.Length;
  if (Block >= Run.NumBlocks) {
    return EFI_ABORTED;
  }
  *Lba = Block;
  *Offset = static_cast<UINTN>(StoreBase - Physical - Block * Run.Length);
  return EFI_SUCCESS;
}

// The image of Size bytes replaces the NV store at StoreBase in one
// fault-tolerant write.
[[nodiscard]] EFI_STATUS WriteStoreImage(EFI_PHYSICAL_ADDRESS StoreBase, const UINT8 *Image,
                                         UINT32 Size) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gMmst->MmLocateProtocol(const_cast<EFI_GUID *>(&MM_FTW_PROTOCOL_GUID), nullptr,
                                        &Interface))) {
    return EFI_NOT_FOUND;
  }
  const auto *Ftw = static_cast<const MM_FTW_PROTOCOL *>(Interface);
  EFI_HANDLE FvbHandle = nullptr;
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = nullptr;
  RETURN_IF_ERROR(GetFvbByAddress(StoreBase, &FvbHandle, &Fvb));
  EFI_LBA Lba = 0;
  UINTN Offset = 0;
  if (EFI_ERROR(PlaceInVolume(Fvb, StoreBase, &Lba, &Offset))) {
    return EFI_ABORTED;
  }
  return Ftw->SafeWrite(Ftw, Lba, Offset, Size, nullptr, FvbHandle, Image);
}

// The records an update leaves out of the image: the ones its position found.
struct LEFT_OUT {
  const UINT8 *Current;
  const UINT8 *InTransition;
};

LEFT_OUT LeftOut(const RECLAIM_UPDATE &Update) {
  if (Update.Position == nullptr) {
    return {nullptr, nullptr};
  }
  return {Update.Position->Current, Update.Position->InTransition};
}

// The volatile work buffer holds exactly the records kept, the new one and a
// last 0xFF byte that ends every walk.
UINT64 VolatileImageSize(const VARIABLE_STORE_AREA &Area, const RECLAIM_UPDATE &Update) {
  const LEFT_OUT Out = LeftOut(Update);
  UINT64 Needed = static_cast<UINT64>(VARIABLE_FIRST_RECORD_OFFSET) + Update.NewRecordSize + 1;
  for (const VARIABLE_RECORD &Record : StoreRecords(Area, gVariableState->AuthFormat)) {
    if ((Record.State == VAR_STATE_ADDED || Record.State == VAR_STATE_IN_TRANSITION) &&
        Record.Header != Out.Current && Record.Header != Out.InTransition) {
      Needed += StoredRecordSize(Record);
    }
  }
  return Needed;
}

// Builds the new store in Image from the records of Area: the live records in
// store order, then the old records of replacements that never finished which
// are still their variable's value (the one a lookup reads), then the
// update's new record. Totals counts what the image holds.
// EFI_OUT_OF_RESOURCES when it does not fit the store, or the NV quotas.
[[nodiscard]] EFI_STATUS BuildImage(const VARIABLE_STORE_AREA &Area, VARIABLE_STORE_KIND Kind,
                                    const RECLAIM_UPDATE &Update, STORE_IMAGE *Image,
                                    NV_TOTALS *Totals) {
  VARIABLE_SERVICE_STATE *State = gVariableState;
  const BOOLEAN AuthFormat = State->AuthFormat;
  const LEFT_OUT Out = LeftOut(Update);
  for (const VARIABLE_RECORD &Record : StoreRecords(Area, AuthFormat)) {
    if (Record.State == VAR_STATE_ADDED && Record.Header != Out.Current) {
      if (!Place(Image, Record.Header, RecordLength(Record))) {
        return EFI_OUT_OF_RESOURCES;
      }
      Count(Record, Totals);
    }
  }
  for (const VARIABLE_RECORD &Record : StoreRecords(Area, AuthFormat)) {
    if (Record.State == VAR_STATE_IN_TRANSITION && Record.Header != Out.Current &&
        Record.Header != Out.InTransition && HoldsValue(Record, Area)) {
      if (!Place(Image, Record.Header, RecordLength(Record))) {
        return EFI_OUT_OF_RESOURCES;
      }
      Count(Record, Totals);
    }
  }
  if (Update.NewRecord == nullptr) {
    return EFI_SUCCESS;
  }
  const UINTN At = Image->Written;
  VARIABLE_RECORD Added;
  if (!Place(Image, Update.NewRecord, Update.NewRecordSize) ||
      !ReadRecord(Image->Base + At, Image->Base + Image->Written, AuthFormat, &Added)) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Kind == VARIABLE_STORE_KIND::NON_VOLATILE) {
    Count(Added, Totals);
    if (Totals->HwErr > HARDWARE_ERROR_VARIABLE_STORAGE_SIZE ||
        Totals->Common > State->CommonSpace || Totals->CommonUser > State->CommonUserSpace) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  if (Update.Position != nullptr) {
    Update.Position->Current = Update.Position->Start + (At - VARIABLE_FIRST_RECORD_OFFSET);
    Update.Position->InTransition = nullptr;
  }
  return EFI_SUCCESS;
}

// The volatile store takes the image when it was built; its copy follows
// either way.
[[nodiscard]] EFI_STATUS CommitVolatile(UINT8 *Store, UINT32 StoreSize, const STORE_IMAGE &Image,
                                        EFI_STATUS Built) {
  VARIABLE_SERVICE_STATE *State = gVariableState;
  if (!EFI_ERROR(Built)) {
    SetMem(Store, StoreSize, VAR_STATE_ERASED);
    CopyMem(Store, Image.Base, Image.Written < StoreSize ? Image.Written : StoreSize);
    State->VolatileLastOffset = static_cast<UINT32>(Image.Written);
  }
  const EFI_STATUS Synced = SynchronizeRuntimeCache(&State->RuntimeCache.VolatileCache, StoreSize);
  return EFI_ERROR(Built) ? Built : Synced;
}

// The NV store takes the image, when it was built, in one fault-tolerant
// write. Whatever happens, the totals and the last-record offset then
// describe what the device holds, and the NV cache (where the image was
// built) becomes the live store again.
[[nodiscard]] EFI_STATUS CommitNv(EFI_PHYSICAL_ADDRESS StoreBase, const VARIABLE_STORE_AREA &Area,
                                  UINT32 StoreSize, const STORE_IMAGE &Image, NV_TOTALS Totals,
                                  EFI_STATUS Built) {
  VARIABLE_SERVICE_STATE *State = gVariableState;
  UINT8 *Store = PointerAt<UINT8>(StoreBase);
  EFI_STATUS Status = Built;
  if (!EFI_ERROR(Status)) {
    Status = WriteStoreImage(StoreBase, Image.Base, StoreSize);
  }
  if (EFI_ERROR(Status)) {
    // The device holds the store as it was: count what it holds.
    Totals = CountEveryRecord(Area);
    State->NvLastOffset = LastRecordOffset(Store, NvStoreCapacity(), State->AuthFormat);
  } else {
    State->NvLastOffset = static_cast<UINT32>(Image.Written);
  }
  State->HwErrTotalSize = static_cast<UINT32>(Totals.HwErr);
  State->CommonTotalSize = static_cast<UINT32>(Totals.Common);
  State->CommonUserTotalSize = static_cast<UINT32>(Totals.CommonUser);
  // Restored after a failure, refreshed after the write.
  CopyMem(Image.Base, Store, StoreSize);
  const EFI_STATUS Synced = SynchronizeRuntimeCache(&State->RuntimeCache.NvCache, StoreSize);
  return EFI_ERROR(Status) ? Status : Synced;
}

// Whether a compaction writes the store when its image is the store as it is.
enum class UNCHANGED_IMAGE { WRITE, SKIP };

[[nodiscard]] EFI_STATUS Compact(VARIABLE_STORE_KIND Kind, const RECLAIM_UPDATE &Update,
                                 UNCHANGED_IMAGE Unchanged) {
  ForgetEnumerationCursor();
  VARIABLE_SERVICE_STATE *State = gVariableState;
  const bool Volatile = Kind == VARIABLE_STORE_KIND::VOLATILE;
  const EFI_PHYSICAL_ADDRESS StoreBase = Volatile ? State->VolatileStoreBase : State->NvStoreBase;
  UINT8 *Store = PointerAt<UINT8>(StoreBase);
  UINT8 *NvCache = reinterpret_cast<UINT8 *>(gNvVariableCache);
  // The NV image is built in the NV cache from the live store: until the
  // write service is ready the live store is the NV cache itself.
  if (!Volatile && (State->FvbInstance == nullptr || Store == NvCache)) {
    return EFI_NOT_AVAILABLE_YET;
  }
  const UINTN Capacity = Volatile ? VOLATILE_STORE_SIZE : NvStoreCapacity();
  const VARIABLE_STORE_AREA Area = StoreArea(Store, Capacity);
  const UINT32 StoreSize = StoreSizeOf(Store, Capacity);

  PoolBuffer Pool;
  STORE_IMAGE Image = {NvCache, StoreSize, StoreSize, VARIABLE_FIRST_RECORD_OFFSET};
  if (Volatile) {
    // The records kept lie in the store, so the sum stays small.
    const UINT64 Needed = VolatileImageSize(Area, Update);
    if (EFI_ERROR(PoolBuffer::Allocate(gMmst, static_cast<UINTN>(Needed), &Pool))) {
      return EFI_OUT_OF_RESOURCES;
    }
    Image.Base = Pool.Get<UINT8>();
    Image.Capacity = static_cast<UINTN>(Needed);
  }
  SetMem(Image.Base, Image.Capacity, VAR_STATE_ERASED);
  CopyMem(Image.Base, Store, sizeof(VAR_STORE_HEADER));

  NV_TOTALS Totals;
  const EFI_STATUS Built = BuildImage(Area, Kind, Update, &Image, &Totals);
  if (Volatile) {
    return CommitVolatile(Store, StoreSize, Image, Built);
  }
  // An image equal to the store frees nothing; the NV cache, where it was
  // built, is the live store already.
  if (Unchanged == UNCHANGED_IMAGE::SKIP && !EFI_ERROR(Built) &&
      CompareMem(Image.Base, Store, StoreSize) == 0) {
    return EFI_SUCCESS;
  }
  return CommitNv(StoreBase, Area, StoreSize, Image, Totals, Built);
}

} // namespace

EFI_STATUS Reclaim(VARIABLE_STORE_KIND Kind, const RECLAIM_UPDATE &Update) {
  return Compact(Kind, Update, UNCHANGED_IMAGE::WRITE);
}

void ReclaimAtBootEnd() {
  VARIABLE_SERVICE_STATE *State = gVariableState;
  if (State == nullptr) {
    return;
  }
  const UINT32 Remaining = State->CommonRuntimeSpace > State->CommonTotalSize
                               ? State->CommonRuntimeSpace - State->CommonTotalSize
                               : 0;
  if (Remaining < State->MaxVariableSize || Remaining < State->MaxAuthVariableSize) {
    // Before the write service is ready the reclaim refuses; either way the
    // OS boots with the store it has. A store with nothing to free is not
    // rewritten: that would wear the device for no room.
    (void)Compact(VARIABLE_STORE_KIND::NON_VOLATILE, RECLAIM_ONLY, UNCHANGED_IMAGE::SKIP);
  }
}

} // namespace Ostrel
