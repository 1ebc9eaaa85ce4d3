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
#include "StoreHealth.h"
#include "base/BaseMemory.h"
#include "base/ByteView.h"
#include "base/Guid.h"
#include "base/PoolBuffer.h"
#include "rpmb_fvb/RpmbDirectRequest.h"
#include "rpmb_fvb/RpmbFvb.h"

namespace Pellin {

namespace {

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
    RETURN_IF_ERROR(WriteNvHeaders(Instance, Signature));
    // Said to the variable service, which reports it; a failure to say it
    // leaves the repair done.
    EFI_HANDLE Handle = nullptr;
    (void)gMmst->MmInstallProtocolInterface(
        &Handle, const_cast<EFI_GUID *>(&NV_HEADERS_REWRITTEN_GUID), EFI_NATIVE_INTERFACE, nullptr);
    return EFI_SUCCESS;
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

EFI_STATUS OnJournalReady(const EFI_GUID *, VOID *, EFI_HANDLE) {
  if (FormatAwaitsJournal) {
    FormatAwaitsJournal = FALSE;
    RPMB_FVB_INSTANCE *Instance = &gRpmbFvbInstance;
    // A format that fails part way may leave the mirror ahead of the store:
    // the next use loads it again (and decides again).
    if (!NvFormat::HoldsNvVolume(
            ByteView(PointerAt(Instance->MemBaseAddress), StoreSize(Instance))) &&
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
  if (!NvFormat::HoldsNvVolume(Loaded)) {
    if (!NvFormat::JournalInForce(Loaded)) {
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
