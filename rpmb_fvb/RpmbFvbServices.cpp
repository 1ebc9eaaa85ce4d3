// The protocol members. Reads come from the mirror; writes and erases go to
// the secure OS first and reach the mirror only once it accepted them.

#include <stdarg.h>

#include "base/BaseMemory.h"
#include "base/CheckedMath.h"
#include "base/PoolBuffer.h"
#include "rpmb_fvb/RpmbDirectRequest.h"
#include "rpmb_fvb/RpmbFvb.h"

namespace Pellin {

namespace {

RPMB_FVB_INSTANCE *InstanceFromThis(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This) {
  auto *Interface =
      reinterpret_cast<UINT8 *>(const_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *>(This));
  return reinterpret_cast<RPMB_FVB_INSTANCE *>(Interface -
                                               offsetof(RPMB_FVB_INSTANCE, FvbProtocol));
}

// The store offset of [Lba, Offset, NumBytes) when the whole range lies in the
// store. Callers pass any values: the sum is formed in 64 bits and checked at
// every step, so no range past the mirror or the store ever gets through.
[[nodiscard]] EFI_STATUS StoreRange(const RPMB_FVB_INSTANCE *Instance, EFI_LBA Lba, UINTN Offset,
                                    UINTN NumBytes, UINT32 *StoreOffset) {
  uint64_t Start = 0;
  uint64_t End = 0;
  if (!CheckedMultiply<uint64_t>(Lba, Instance->BlockSize, &Start) ||
      !CheckedAdd<uint64_t>(Start, Offset, &Start) ||
      !CheckedAdd<uint64_t>(Start, NumBytes, &End) || End > StoreSize(Instance)) {
    return EFI_INVALID_PARAMETER;
  }
  *StoreOffset = static_cast<UINT32>(Start);
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS EraseRange(RPMB_FVB_INSTANCE *Instance, EFI_LBA Lba, UINTN NumBlocks) {
  if (NumBlocks == 0 || Lba >= Instance->NumBlocks || NumBlocks > Instance->NumBlocks - Lba) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 Length = static_cast<UINT32>(NumBlocks) * Instance->BlockSize;
  const UINT32 StoreOffset = static_cast<UINT32>(Lba) * Instance->BlockSize;

  PoolBuffer Erased;
  if (EFI_ERROR(PoolBuffer::Allocate(gMmst, Length, &Erased))) {
    return EFI_DEVICE_ERROR;
  }
  SetMem(Erased.Get(), Length, RPMB_ERASED_BYTE);
  RETURN_IF_ERROR(RpmbDirectRequest(RPMB_SERVICE_WRITE, Erased.Get(), Length, StoreOffset));
  SetMem(PointerAt<UINT8>(Instance->MemBaseAddress) + StoreOffset, Length, RPMB_ERASED_BYTE);
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS RpmbFvbGetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *,
                                EFI_FVB_ATTRIBUTES_2 *Attributes) {
  *Attributes = RPMB_FVB_ATTRIBUTES;
  return EFI_SUCCESS;
}

EFI_STATUS RpmbFvbSetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *,
                                EFI_FVB_ATTRIBUTES_2 *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS RpmbFvbGetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                     EFI_PHYSICAL_ADDRESS *Address) {
  *Address = InstanceFromThis(This)->MemBaseAddress;
  return EFI_SUCCESS;
}

EFI_STATUS RpmbFvbGetBlockSize(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba,
                               UINTN *BlockSize, UINTN *NumberOfBlocks) {
  const RPMB_FVB_INSTANCE *Instance = InstanceFromThis(This);
  if (Lba >= Instance->NumBlocks) {
    return EFI_INVALID_PARAMETER;
  }
  *BlockSize = Instance->BlockSize;
  *NumberOfBlocks = Instance->NumBlocks - static_cast<UINTN>(Lba);
  return EFI_SUCCESS;
}

EFI_STATUS RpmbFvbRead(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba, UINTN Offset,
                       UINTN *NumBytes, UINT8 *Buffer) {
  RPMB_FVB_INSTANCE *Instance = InstanceFromThis(This);
  if (NumBytes == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 StoreOffset = 0;
  RETURN_IF_ERROR(StoreRange(Instance, Lba, Offset, *NumBytes, &StoreOffset));
  if (!Instance->Initialized) {
    RETURN_IF_ERROR(Instance->Initialize(Instance));
  }
  CopyMem(Buffer, PointerAt<UINT8>(Instance->MemBaseAddress) + StoreOffset, *NumBytes);
  return EFI_SUCCESS;
}

EFI_STATUS RpmbFvbWrite(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba, UINTN Offset,
                        UINTN *NumBytes, UINT8 *Buffer) {
  RPMB_FVB_INSTANCE *Instance = InstanceFromThis(This);
  if (NumBytes == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Read once: the count must not change between the request and the copy.
  const UINTN Length = *NumBytes;
  UINT32 StoreOffset = 0;
  RETURN_IF_ERROR(StoreRange(Instance, Lba, Offset, Length, &StoreOffset));
  if (!Instance->Initialized) {
    RETURN_IF_ERROR(Instance->Initialize(Instance));
  }
  // The caller's own buffer goes to the secure OS; the mirror follows only
  // once the store holds the bytes.
  RETURN_IF_ERROR(RpmbDirectRequest(RPMB_SERVICE_WRITE, Buffer, Length, StoreOffset));
  CopyMem(PointerAt<UINT8>(Instance->MemBaseAddress) + StoreOffset, Buffer, Length);
  return EFI_SUCCESS;
}

EFI_STATUS RpmbFvbEraseBlocks(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, ...) {
  RPMB_FVB_INSTANCE *Instance = InstanceFromThis(This);
  va_list Pairs;
  va_start(Pairs, This);
  // Pairs are erased in list order; a failing pair leaves the earlier ones erased.
  EFI_STATUS Status = EFI_SUCCESS;
  for (;;) {
    const EFI_LBA Lba = va_arg(Pairs, unsigned long long);
    if (Lba == EFI_LBA_LIST_TERMINATOR) {
      break;
    }
    const UINTN NumBlocks = va_arg(Pairs, UINTN);
    Status = EraseRange(Instance, Lba, NumBlocks);
    if (EFI_ERROR(Status)) {
      break;
    }
  }
  va_end(Pairs);
  return Status;
}

} // namespace Pellin
