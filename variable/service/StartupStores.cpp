// The stores of stage one: the NV copy and its checks, the HOB store (copied,
// or converted from plain records), and the volatile store.
#include "variable/service/StartupStores.h"
#include "FtwLastWriteHob.h"
#include "FtwProtocol.h"
#include "VariableAttributes.h"
#include "base/BaseMemory.h"
#include "base/DriverStartup.h"
#include "base/Guid.h"
#include "base/PoolBuffer.h"
#include "variable/OstrelImage.h"

namespace Ostrel {

namespace {

EFI_GUID *Guid(const EFI_GUID &Name) {
  return const_cast<EFI_GUID *>(&Name);
}

// An earlier boot phase left a fault-tolerant write of the NV region
// unfinished, and the fault-tolerant write service has not finished it yet:
// the copy takes the new contents from the spare area, where they wait. The
// HOB's addresses are not trusted: only a target inside the NV region is
// taken, and the new contents are read only from inside the spare area.
void ApplyLastWriteHob(UINT8 *Copy) {
  VOID *Ftw = nullptr;
  ByteView Data;
  EFI_PHYSICAL_ADDRESS Target = 0;
  EFI_PHYSICAL_ADDRESS Spare = 0;
  if (!EFI_ERROR(gMmst->MmLocateProtocol(Guid(MM_FTW_PROTOCOL_GUID), nullptr, &Ftw)) ||
      EFI_ERROR(GetGuidHobBytes(gHobList, &FTW_LAST_WRITE_HOB_GUID, &Data)) ||
      EFI_ERROR(Data.Read(offsetof(FTW_LAST_WRITE_HOB_DATA, TargetAddress), &Target)) ||
      EFI_ERROR(Data.Read(offsetof(FTW_LAST_WRITE_HOB_DATA, SpareAddress), &Spare)) ||
      Target < gNvBase || Target - gNvBase >= NV_REGION_SIZE) {
    return;
  }
  const UINTN Offset = static_cast<UINTN>(Target - gNvBase);
  const UINTN Count = NV_REGION_SIZE - Offset;
  const UINT64 SpareArea = gNvBase + NV_FTW_SPARE_REGION_OFFSET;
  if (Spare < SpareArea || Spare - SpareArea > NV_REGION_SIZE ||
      Count > NV_REGION_SIZE - (Spare - SpareArea)) {
    return;
  }
  CopyMem(Copy + Offset, PointerAt(Spare), Count);
}

// The checks of the NV copy: an NV volume whose store header is valid and
// whose store lies wholly inside the region, starting 4-byte aligned (the
// record walks align offsets from the store's start). Nothing else of the
// volume header is read here.
[[nodiscard]] EFI_STATUS CheckNvRegion(const ByteView &Region, UINT16 *HeaderLength) {
  UINT32 Signature = 0;
  EFI_GUID FileSystem;
  UINT16 Length = 0;
  ByteView Store;
  UINT32 StoreSize = 0;
  if (EFI_ERROR(Region.Read32(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature), &Signature)) ||
      Signature != EFI_FVH_SIGNATURE ||
      EFI_ERROR(
          Region.ReadGuid(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid), &FileSystem)) ||
      !CompareGuid(&FileSystem, &NV_DATA_FV_GUID) ||
      EFI_ERROR(Region.Read16(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), &Length)) ||
      Length % sizeof(UINT32) != 0 || EFI_ERROR(Region.From(Length, &Store)) ||
      ClassifyStore(Store) != STORE_STATUS_VALID ||
      EFI_ERROR(Store.Read32(offsetof(VAR_STORE_HEADER, Size), &StoreSize)) ||
      StoreSize > Store.Length()) {
    return EFI_VOLUME_CORRUPTED;
  }
  *HeaderLength = Length;
  return EFI_SUCCESS;
}

// A plain HOB store rewritten with authenticated headers: its records in
// state 0x3F, in order, with zero counts and time stamps. Size is the
// converted store's size, as a first pass counts it.
[[nodiscard]] EFI_STATUS ConvertHobStore(const ByteView &Plain, PoolBuffer *Converted,
                                         UINT32 *Size) {
  const VARIABLE_STORE_AREA Area = StoreArea(const_cast<UINT8 *>(Plain.Bytes()), Plain.Length());
  UINT64 Total = VARIABLE_FIRST_RECORD_OFFSET;
  for (const VARIABLE_RECORD &Record : StoreRecords(Area, FALSE)) {
    if (Record.State == VAR_STATE_ADDED) {
      Total = AlignUp64(Total, 4) + sizeof(AUTH_VARIABLE_RECORD_HEADER) + Record.NameSize +
              Record.DataSize;
    }
  }
  // Each record comes out of a HOB of less than 64 KiB and grows by 28 bytes.
  const UINTN Bytes = static_cast<UINTN>(Total);
  if (EFI_ERROR(PoolBuffer::Allocate(gMmst, Bytes, Converted))) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 *Store = Converted->Get<UINT8>();
  ZeroMem(Store, Bytes);
  UINTN End = VARIABLE_FIRST_RECORD_OFFSET;
  for (const VARIABLE_RECORD &Record : StoreRecords(Area, FALSE)) {
    if (Record.State != VAR_STATE_ADDED) {
      continue;
    }
    const UINTN At = HEADER_ALIGN(static_cast<UINT32>(End));
    AUTH_VARIABLE_RECORD_HEADER Header = {};
    Header.Marker = VAR_RECORD_MARKER;
    Header.State = Record.State;
    Header.Attributes = Record.Attributes;
    Header.NameSize = Record.NameSize;
    Header.DataSize = Record.DataSize;
    Header.VendorGuid = Record.VendorGuid;
    CopyMem(Store + At, &Header, sizeof(Header));
    CopyMem(Store + At + sizeof(Header), Record.Name, Record.NameSize);
    CopyMem(Store + At + sizeof(Header) + Record.NameSize, Record.Data, Record.DataSize);
    End = At + sizeof(Header) + Record.NameSize + Record.DataSize;
  }
  VAR_STORE_HEADER Header = {};
  RETURN_IF_ERROR(Plain.Read(0, &Header));
  CopyGuid(&Header.Signature, &AUTHENTICATED_VARIABLE_STORE_GUID);
  Header.Size = static_cast<UINT32>(End);
  Header.Reserved = 0;
  Header.Reserved1 = 0;
  CopyMem(Store, &Header, sizeof(Header));
  *Size = static_cast<UINT32>(Bytes);
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS SetUpNvStore(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb) {
  VARIABLE_SERVICE_STATE *State = gVariableState;
  // The mirror is copied only once the FVB has served a read: a mirror its
  // driver could not load at its own start is loaded by the read, and one
  // that still cannot be loaded fails it instead of being taken for a store.
  UINT8 Probe = 0;
  UINTN ProbeSize = sizeof(Probe);
  RETURN_IF_ERROR(Fvb->Read(Fvb, 0, 0, &ProbeSize, &Probe));

  PoolBuffer Copy;
  if (EFI_ERROR(PoolBuffer::Allocate(gMmst, NV_REGION_SIZE, &Copy))) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 *Region = Copy.Get<UINT8>();
  CopyMem(Region, PointerAt(gNvBase), NV_REGION_SIZE);
  ApplyLastWriteHob(Region);
  UINT16 HeaderLength = 0;
  RETURN_IF_ERROR(CheckNvRegion(ByteView(Region, NV_REGION_SIZE), &HeaderLength));

  gNvFvHeaderCache = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER *>(Copy.Release());
  gNvVariableCache = reinterpret_cast<VAR_STORE_HEADER *>(Region + HeaderLength);
  const UINT32 Space = NV_REGION_SIZE - HeaderLength - VARIABLE_FIRST_RECORD_OFFSET;
  State->CommonSpace = Space;
  State->CommonUserSpace = Space;
  State->CommonRuntimeSpace = Space;
  State->NvStoreBase = AddressOf(gNvVariableCache);
  EFI_GUID Signature;
  CopyMem(&Signature, Region + HeaderLength + offsetof(VAR_STORE_HEADER, Signature),
          sizeof(Signature));
  State->AuthFormat = CompareGuid(&Signature, &AUTHENTICATED_VARIABLE_STORE_GUID) ? TRUE : FALSE;
  State->MaxVariableSize = MAX_VARIABLE_SIZE;
  State->MaxAuthVariableSize = MAX_AUTH_VARIABLE_SIZE;

  // Every record counts, whatever its state, until a reclaim drops it.
  const VARIABLE_STORE_AREA Area = StoreArea(gNvVariableCache, NvStoreCapacity());
  constexpr UINT32 HW_ERR = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_HARDWARE_ERROR_RECORD;
  for (const VARIABLE_RECORD &Record : StoreRecords(Area, State->AuthFormat)) {
    if ((Record.Attributes & HW_ERR) == HW_ERR) {
      State->HwErrTotalSize += StoredRecordSize(Record);
    } else {
      State->CommonTotalSize += StoredRecordSize(Record);
    }
  }
  State->NvLastOffset = LastRecordOffset(gNvVariableCache, NvStoreCapacity(), State->AuthFormat);
  State->AuthSupport = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS SetUpHobStore() {
  VARIABLE_SERVICE_STATE *State = gVariableState;
  const EFI_GUID &Named =
      State->AuthFormat ? AUTHENTICATED_VARIABLE_STORE_GUID : VARIABLE_STORE_GUID;
  ByteView Hob;
  bool Convert = false;
  if (EFI_ERROR(GetGuidHobBytes(gHobList, &Named, &Hob))) {
    if (!State->AuthFormat || EFI_ERROR(GetGuidHobBytes(gHobList, &VARIABLE_STORE_GUID, &Hob))) {
      return EFI_SUCCESS;
    }
    Convert = true;
  }
  if (ClassifyStore(Hob) != STORE_STATUS_VALID) {
    return EFI_SUCCESS;
  }
  PoolBuffer Store;
  UINT32 Size = static_cast<UINT32>(Hob.Length());
  if (Convert) {
    RETURN_IF_ERROR(ConvertHobStore(Hob, &Store, &Size));
  } else {
    if (EFI_ERROR(PoolBuffer::Allocate(gMmst, Size, &Store))) {
      return EFI_OUT_OF_RESOURCES;
    }
    CopyMem(Store.Get(), Hob.Bytes(), Size);
  }
  State->HobStoreBase = AddressOf(Store.Release());
  State->HobStoreSize = Size;
  return EFI_SUCCESS;
}

EFI_STATUS SetUpVolatileStore() {
  VARIABLE_SERVICE_STATE *State = gVariableState;
  State->VolatileVariableLimit = State->MaxVariableSize;
  State->ScratchSize = SCRATCH_SIZE;
  PoolBuffer Block;
  if (EFI_ERROR(PoolBuffer::Allocate(gMmst, VOLATILE_STORE_SIZE + State->ScratchSize, &Block))) {
    return EFI_OUT_OF_RESOURCES;
  }
  SetMem(Block.Get(), VOLATILE_STORE_SIZE + State->ScratchSize, VAR_STATE_ERASED);
  VAR_STORE_HEADER Header = {};
  CopyGuid(&Header.Signature,
           State->AuthFormat ? &AUTHENTICATED_VARIABLE_STORE_GUID : &VARIABLE_STORE_GUID);
  Header.Size = VOLATILE_STORE_SIZE;
  Header.Format = VAR_STORE_FORMAT_READY;
  Header.State = VAR_STORE_STATE_GOOD;
  CopyMem(Block.Get(), &Header, sizeof(Header));
  State->VolatileLastOffset = VARIABLE_FIRST_RECORD_OFFSET;
  State->VolatileStoreBase = AddressOf(Block.Release());
  return EFI_SUCCESS;
}

void ReleaseService(EFI_STATUS Reason) {
  VARIABLE_SERVICE_STATE *State = gVariableState;
  if (State != nullptr) {
    if (State->HobStoreBase != 0) {
      (void)gMmst->MmFreePool(PointerAt(State->HobStoreBase)); // nothing to undo
    }
    if (State->VolatileStoreBase != 0) {
      (void)gMmst->MmFreePool(PointerAt(State->VolatileStoreBase));
    }
    (void)gMmst->MmFreePool(State);
  }
  if (gNvFvHeaderCache != nullptr) {
    (void)gMmst->MmFreePool(gNvFvHeaderCache);
  }
  gVariableState = nullptr;
  gNvFvHeaderCache = nullptr;
  gNvVariableCache = nullptr;
  gUnavailableStatus = Reason;
}

} // namespace Ostrel
