// Finding FVB interfaces: by handle, by an address inside their blocks, or by
// their exact base address and attribute word (the MMI's way to name one).

#include "ftw/FvbLookup.h"

#include "base/HandleBuffer.h"
#include "ftw/FtwImage.h"

namespace Ferrow {

namespace {

// The protocol database takes mutable GUID pointers but does not write them.
EFI_GUID *FvbProtocolGuid() {
  return const_cast<EFI_GUID *>(&MM_FVB_PROTOCOL_GUID);
}

} // namespace

EFI_STATUS ListFvbHandles(UINTN *Count, PoolBuffer *Handles) {
  return LocateHandleBuffer(gMmst, &MM_FVB_PROTOCOL_GUID, Count, Handles);
}

// Only the block size at LBA 0 is asked for, so Count covers just the run of equal blocks that
// starts there. On failure Geometry may be partly filled and must not be used.
EFI_STATUS GetFvbGeometry(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb, FVB_GEOMETRY *Geometry) {
  // The mask test accepts powers of two: 0x1000 & 0xFFF is 0, while 0x1800 & 0x17FF leaves 0x1000.
  // Zero would pass it too, hence its own test.
  if (EFI_ERROR(Fvb->GetPhysicalAddress(Fvb, &Geometry->Base)) ||
      EFI_ERROR(Fvb->GetBlockSize(Fvb, 0, &Geometry->BlockSize, &Geometry->Count)) ||
      Geometry->BlockSize == 0 || (Geometry->BlockSize & (Geometry->BlockSize - 1)) != 0) {
    return EFI_ABORTED;
  }
  return EFI_SUCCESS;
}

// Fvb is written only on success; a failed lookup returns the protocol database's own status.
EFI_STATUS FvbOfHandle(EFI_HANDLE Handle, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL **Fvb) {
  VOID *Interface = nullptr;
  RETURN_IF_ERROR(gMmst->MmHandleProtocol(Handle, FvbProtocolGuid(), &Interface));
  *Fvb = static_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *>(Interface);
  return EFI_SUCCESS;
}

// The first match in handle order wins. On failure the result and *Fvb are both null.
EFI_HANDLE FindFvbByAddress(EFI_PHYSICAL_ADDRESS Address,
                            EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL **Fvb) {
  *Fvb = nullptr;
  UINTN Count = 0;
  PoolBuffer Handles;
  if (EFI_ERROR(ListFvbHandles(&Count, &Handles))) {
    return nullptr;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    const EFI_HANDLE Handle = Handles.Get<EFI_HANDLE>()[Index];
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Candidate = nullptr;
    // A handle without a usable interface ends the whole search, whereas one with unusable
    // geometry is only skipped.
    if (EFI_ERROR(FvbOfHandle(Handle, &Candidate))) {
      return nullptr;
    }
    FVB_GEOMETRY Geometry = {};
    if (EFI_ERROR(GetFvbGeometry(Candidate, &Geometry))) {
      continue;
    }
    // The end is exclusive: base 0xFF000000 with 16 blocks of 0x1000 matches up to 0xFF00FFFF.
    if (Geometry.Base <= Address &&
        Address < Geometry.Base + static_cast<UINT32>(Geometry.BlockSize * Geometry.Count)) {
      *Fvb = Candidate;
      return Handle;
    }
  }
  return nullptr;
}

EFI_STATUS FindFvbByAddressAndAttributes(EFI_PHYSICAL_ADDRESS Address,
                                         EFI_FVB_ATTRIBUTES_2 Attributes, EFI_HANDLE *Handle) {
  UINTN Count = 0;
  PoolBuffer Handles;
  RETURN_STATUS_IF_ERROR(ListFvbHandles(&Count, &Handles), EFI_ABORTED);
  for (UINTN Index = 0; Index < Count; Index++) {
    const EFI_HANDLE Candidate = Handles.Get<EFI_HANDLE>()[Index];
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = nullptr;
    RETURN_STATUS_IF_ERROR(FvbOfHandle(Candidate, &Fvb), EFI_ABORTED);
    EFI_PHYSICAL_ADDRESS Base = 0;
    EFI_FVB_ATTRIBUTES_2 Found = 0;
    if (EFI_ERROR(Fvb->GetPhysicalAddress(Fvb, &Base)) || Base != Address ||
        EFI_ERROR(Fvb->GetAttributes(Fvb, &Found)) || Found != Attributes) {
      continue;
    }
    *Handle = Candidate;
    return EFI_SUCCESS;
  }
  return EFI_ABORTED;
}

} // namespace Ferrow
