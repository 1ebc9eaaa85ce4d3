// The images of a partition program whose only FVB has blocks of 64 KiB: the
// fault-tolerant write driver finds its spare area to be a quarter of a block,
// a configuration that can never work, and stops there for good. The RPMB
// driver's place in the volume is taken by the driver that installs that FVB.
#include <cstring>

#include "FirmwareVolumeBlock.h"
#include "cpu/CpuDriver.h"
#include "ftw/FtwEntryPoint.h"
#include "platform/partition/NativeEntries.h"

namespace {

// Laid out as the RPMB FVB's clients expect: the NV base 36 bytes past the
// interface.
struct WideBlockFvb {
  UINT32 Signature;
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL Interface;
  EFI_HANDLE Handle;
  UINT64 MemBaseAddress;
};
static_assert(offsetof(WideBlockFvb, MemBaseAddress) - offsetof(WideBlockFvb, Interface) == 36);

constexpr UINTN WIDE_BLOCK = 0x10000;

WideBlockFvb Fvb;

WideBlockFvb *Of(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *) {
  return &Fvb;
}

EFI_STATUS GetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *, EFI_FVB_ATTRIBUTES_2 *Out) {
  *Out = 0x00000E36;
  return EFI_SUCCESS;
}

EFI_STATUS GetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                              EFI_PHYSICAL_ADDRESS *Address) {
  *Address = Of(This)->MemBaseAddress;
  return EFI_SUCCESS;
}

EFI_STATUS GetBlockSize(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *, EFI_LBA Lba, UINTN *Size,
                        UINTN *Count) {
  if (Lba != 0) {
    return EFI_INVALID_PARAMETER;
  }
  *Size = WIDE_BLOCK;
  *Count = 1;
  return EFI_SUCCESS;
}

EFI_STATUS Read(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA, UINTN Offset,
                UINTN *NumBytes, UINT8 *Buffer) {
  std::memcpy(Buffer, PointerAt<UINT8>(Of(This)->MemBaseAddress) + Offset, *NumBytes);
  return EFI_SUCCESS;
}

EFI_STATUS WideBlockFvbEntry(EFI_HANDLE, EFI_MM_SYSTEM_TABLE *Mmst) {
  EFI_PHYSICAL_ADDRESS Memory = 0;
  if (EFI_ERROR(Mmst->MmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData,
                                      WIDE_BLOCK / EFI_PAGE_SIZE, &Memory))) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memset(PointerAt(Memory), 0xFF, WIDE_BLOCK);
  Fvb = {};
  Fvb.Interface.GetAttributes = GetAttributes;
  Fvb.Interface.GetPhysicalAddress = GetPhysicalAddress;
  Fvb.Interface.GetBlockSize = GetBlockSize;
  Fvb.Interface.Read = Read;
  Fvb.MemBaseAddress = Memory;
  EFI_GUID Guid = MM_FVB_PROTOCOL_GUID;
  return Mmst->MmInstallProtocolInterface(&Fvb.Handle, &Guid, EFI_NATIVE_INTERFACE, &Fvb.Interface);
}

constexpr PartitionProgram::NativeEntry ENTRIES[] = {
    {"Quillon", Quillon::CpuDriverEntry},
    {"Pellin", WideBlockFvbEntry},
    {"Ferrow", Ferrow::FtwEntryPoint},
};

} // namespace

namespace PartitionProgram {

std::span<const NativeEntry> NativeEntries() {
  return ENTRIES;
}

} // namespace PartitionProgram
