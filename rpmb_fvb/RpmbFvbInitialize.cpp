// First use of the store: load the mirror in one read, accept it when it holds
// a valid NV volume, otherwise erase the whole store and write fresh headers.
//
// Headers that fail their checks in front of a store that still holds records
// are damage to those 100 bytes alone (a worn cell, a flipped bit): they are
// written again and the records kept. A store is formatted only when no
// record is found behind its headers.
//
// Except when the fault-tolerant write journal is in force: an invalid volume
// header may then be a rewrite of the NV region cut short between its erase
// and its copy, which the journal's restart finishes. Such a store reaches the
// restart unchanged; a header still invalid after it is damage of its own, and
// only the NV region is repaired or formatted then, so the journal stays in
// force.

#include "FtwProtocol.h"
#include "FtwWorkArea.h"
#include "base/BaseMemory.h"
#include "base/ByteView.h"
#include "base/Guid.h"
#include "base/PoolBuffer.h"
#include "rpmb_fvb/NvStoreRecords.h"
#include "rpmb_fvb/RpmbDirectRequest.h"
#include "rpmb_fvb/RpmbFvb.h"

namespace Pellin {

namespace {

// The store header's signature, size, format and state.
constexpr UINT32 VAR_STORE_CHECKED_BYTES = offsetof(VAR_STORE_HEADER, Reserved);
static_assert(VAR_STORE_CHECKED_BYTES == 22);

// The store's bytes come from outside the partition: every field is read
// through the view, and HeaderLength is bounded by the mirror before the
// checksum or the store header behind it is looked at.
bool MirrorHoldsNvVolume(const ByteView &Mirror) {
  UINT8 Revision = 0;
  UINT32 Signature = 0;
  UINT64 FvLength = 0;
  EFI_GUID FileSystemGuid;
  UINT16 HeaderLength = 0;
  if (EFI_ERROR(Mirror.Read8(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision), &Revision)) ||
      Revision != EFI_FVH_REVISION) {
    return false;
  }
  if (EFI_ERROR(Mirror.Read32(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature), &Signature)) ||
      Signature != EFI_FVH_SIGNATURE) {
    return false;
  }
  if (EFI_ERROR(Mirror.Read64(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), &FvLength)) ||
      FvLength != RPMB_STORE_SIZE) {
    return false;
  }
  if (EFI_ERROR(
          Mirror.ReadGuid(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid), &FileSystemGuid)) ||
      !CompareGuid(&FileSystemGuid, &NV_DATA_FV_GUID)) {
    return false;
  }
  if (EFI_ERROR(Mirror.Read16(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), &HeaderLength))) {
    return false;
  }
  // A header length that carries the store's header past the mirror cannot
  // describe this store; the checksum range lies inside it.
  if (!Mirror.Contains(HeaderLength, VAR_STORE_CHECKED_BYTES)) {
    return false;
  }
  UINT16 Sum = 0;
  if (EFI_ERROR(Mirror.Sum16(0, HeaderLength, &Sum)) || Sum != 0) {
    return false;
  }
  EFI_GUID StoreSignature;
  if (EFI_ERROR(
          Mirror.ReadGuid(HeaderLength + offsetof(VAR_STORE_HEADER, Signature), &StoreSignature)) ||
      (!CompareGuid(&StoreSignature, &VARIABLE_STORE_GUID) &&
       !CompareGuid(&StoreSignature, &AUTHENTICATED_VARIABLE_STORE_GUID))) {
    return false;
  }
  UINT32 VarStoreSize = 0;
  if (EFI_ERROR(Mirror.Read32(HeaderLength + offsetof(VAR_STORE_HEADER, Size), &VarStoreSize))) {
    return false;
  }
  // Signed: a header longer than the NV region leaves no size that could match.
  if (static_cast<int64_t>(VarStoreSize) !=
      static_cast<int64_t>(NV_REGION_SIZE) - static_cast<int64_t>(HeaderLength)) {
    return false;
  }
  // The variable service takes no store that is not marked ready and good: a
  // volume accepted here without them would be refused by every boot.
  UINT8 Format = 0;
  UINT8 State = 0;
  return !EFI_ERROR(Mirror.Read8(HeaderLength + offsetof(VAR_STORE_HEADER, Format), &Format)) &&
         Format == VAR_STORE_FORMAT_READY &&
         !EFI_ERROR(Mirror.Read8(HeaderLength + offsetof(VAR_STORE_HEADER, State), &State)) &&
         State == VAR_STORE_STATE_GOOD;
}

// The working area of the journal carries its one valid header.
bool JournalInForce(const ByteView &Mirror) {
  constexpr FTW_WORK_AREA_HEADER_IMAGE Template = FtwWorkAreaHeaderTemplate(NV_REGION_SIZE);
  ByteView Header;
  return !EFI_ERROR(Mirror.Slice(NV_FTW_WORKING_REGION_OFFSET, sizeof(Template.Bytes), &Header)) &&
         CompareMem(Header.Bytes(), Template.Bytes, sizeof(Template.Bytes)) == 0;
}

// Writes the header image, with Signature as the store's, over the first
// bytes of the store and then of the mirror.
[[nodiscard]] EFI_STATUS WriteNvHeaders(RPMB_FVB_INSTANCE *Instance, const EFI_GUID &Signature) {
  PoolBuffer Headers;
  if (EFI_ERROR(PoolBuffer::Allocate(gMmst, RPMB_NV_HEADER_IMAGE_SIZE, &Headers))) {
    return EFI_OUT_OF_RESOURCES;
  }
  BuildNvHeaderImage(Headers.Get<UINT8>(), Signature);
  RETURN_IF_ERROR(
      RpmbDirectRequest(RPMB_SERVICE_WRITE, Headers.Get(), RPMB_NV_HEADER_IMAGE_SIZE, 0));
  CopyMem(PointerAt(Instance->MemBaseAddress), Headers.Get(), RPMB_NV_HEADER_IMAGE_SIZE);
  return EFI_SUCCESS;
}

// Erases the first Length bytes of the store and writes fresh headers.
[[nodiscard]] EFI_STATUS FormatStore(RPMB_FVB_INSTANCE *Instance, UINT32 Length) {
  UINT8 *Mirror = PointerAt<UINT8>(Instance->MemBaseAddress);
  SetMem(Mirror, Length, RPMB_ERASED_BYTE);
  RETURN_IF_ERROR(RpmbDirectRequest(RPMB_SERVICE_WRITE, Mirror, Length, 0));
  return WriteNvHeaders(Instance, AUTHENTICATED_VARIABLE_STORE_GUID);
}

// A mirror whose volume is not valid: its headers alone are written again
// when records lie behind them, in the record form they hold; otherwise the
// first Length bytes are formatted.
[[nodiscard]] EFI_STATUS RepairOrFormat(RPMB_FVB_INSTANCE *Instance, UINT32 Length) {
  const ByteView Region(PointerAt(Instance->MemBaseAddress), NV_REGION_SIZE);
  EFI_GUID Signature;
  if (FindNvStoreRecords(Region, &Signature)) {
    return WriteNvHeaders(Instance, Signature);
  }
  return FormatStore(Instance, Length);
}

// Once the journal's service is up, its restart has run.
bool JournalRestartDone() {
  VOID *Interface = nullptr;
  return !EFI_ERROR(
      gMmst->MmLocateProtocol(const_cast<EFI_GUID *>(&MM_FTW_PROTOCOL_GUID), nullptr, &Interface));
}

} // namespace

void BuildNvHeaderImage(UINT8 *Image, const EFI_GUID &StoreSignature) {
  RPMB_NV_HEADER_IMAGE Headers;
  ZeroMem(&Headers, sizeof(Headers));

  EFI_FIRMWARE_VOLUME_HEADER &Fv = Headers.FvHeader;
  CopyGuid(&Fv.FileSystemGuid, &NV_DATA_FV_GUID);
  Fv.FvLength = RPMB_STORE_SIZE;
  Fv.Signature = EFI_FVH_SIGNATURE;
  Fv.Attributes = RPMB_FVB_ATTRIBUTES;
  Fv.HeaderLength = EFI_FV_HEADER_SIZE_ONE_BLOCK_RUN;
  Fv.ExtHeaderOffset = 0;
  Fv.Revision = EFI_FVH_REVISION;
  Fv.BlockMap[0].NumBlocks = RPMB_BLOCK_COUNT;
  Fv.BlockMap[0].Length = RPMB_BLOCK_SIZE;

  VAR_STORE_HEADER &Store = Headers.StoreHeader;
  CopyGuid(&Store.Signature, &StoreSignature);
  Store.Size = NV_REGION_SIZE - EFI_FV_HEADER_SIZE_ONE_BLOCK_RUN;
  Store.Format = VAR_STORE_FORMAT_READY;
  Store.State = VAR_STORE_STATE_GOOD;

  // Last, over the finished volume header with Checksum still 0.
  UINT16 Sum = 0;
  // Cannot fail: the range lies inside Headers.
  (void)ByteView(&Headers, sizeof(Headers)).Sum16(0, EFI_FV_HEADER_SIZE_ONE_BLOCK_RUN, &Sum);
  Fv.Checksum = static_cast<UINT16>(0x10000 - Sum);

  CopyMem(Image, &Headers, RPMB_NV_HEADER_IMAGE_SIZE);
}

EFI_STATUS OnJournalReady(const EFI_GUID *, VOID *, EFI_HANDLE) {
  if (FormatAwaitsJournal) {
    FormatAwaitsJournal = FALSE;
    RPMB_FVB_INSTANCE *Instance = &gRpmbFvbInstance;
    // A format that fails part way may leave the mirror ahead of the store:
    // the next use loads it again (and decides again).
    if (!MirrorHoldsNvVolume(ByteView(PointerAt(Instance->MemBaseAddress), StoreSize(Instance))) &&
        EFI_ERROR(RepairOrFormat(Instance, NV_REGION_SIZE))) {
      Instance->Initialized = FALSE;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS RpmbFvbInitialize(RPMB_FVB_INSTANCE *Instance) {
  if (Instance->Initialized) {
    return EFI_SUCCESS;
  }
  const UINT32 Size = StoreSize(Instance);
  VOID *Mirror = PointerAt(Instance->MemBaseAddress);

  // The one read of the store; a failure leaves the store untouched.
  RETURN_IF_ERROR(RpmbDirectRequest(RPMB_SERVICE_READ, Mirror, Size, 0));

  const ByteView Loaded(Mirror, Size);
  if (!MirrorHoldsNvVolume(Loaded)) {
    if (!JournalInForce(Loaded)) {
      RETURN_IF_ERROR(RepairOrFormat(Instance, Size));
    } else if (JournalRestartDone()) {
      RETURN_IF_ERROR(RepairOrFormat(Instance, NV_REGION_SIZE));
    } else {
      // Decided when the journal's service is up. Without the notification
      // the store stays as it is: nothing is lost, and the next start asks again.
      VOID *Registration = nullptr;
      FormatAwaitsJournal = EFI_ERROR(gMmst->MmRegisterProtocolNotify(
                                &MM_FTW_PROTOCOL_GUID, OnJournalReady, &Registration))
                                ? FALSE
                                : TRUE;
    }
  }
  Instance->Initialized = TRUE;
  return EFI_SUCCESS;
}

} // namespace Pellin
