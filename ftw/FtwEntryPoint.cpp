// Start-up: the entry creates the driver's one instance, then the driver
// comes up as soon as the FVBs that hold its two areas are installed (in the
// shipped system at once, inside the entry): the geometry is worked out, an
// interrupted write is recovered, and the protocol and the MMI handler are
// published.

#include "ftw/FtwEntryPoint.h"

#include "MmConfiguration.h"
#include "base/BaseMemory.h"
#include "base/DriverStartup.h"
#include "ftw/FtwMmiHandler.h"
#include "ftw/FvbLookup.h"
#include "ftw/Restart.h"
#include "ftw/SafeWrite.h"
#include "ftw/WorkAreaFormat.h"

namespace Ferrow {

namespace {

// The protocol database takes mutable GUID pointers but does not write them.
EFI_GUID *Guid(const EFI_GUID &Name) {
  return const_cast<EFI_GUID *>(&Name);
}

// The block of an FVB at Base that holds Address, when there is one.
bool BlockHolding(EFI_PHYSICAL_ADDRESS Base, UINTN BlockSize, UINTN Count,
                  EFI_PHYSICAL_ADDRESS Address, EFI_LBA *Lba) {
  const UINT64 Block = (Address - Base) / BlockSize;
  if (Block >= Count) {
    return false;
  }
  *Lba = Block;
  return true;
}

// A violation of the working area's alignment rules.
[[nodiscard]] EFI_STATUS ChooseWorkFvb(FTW_DRIVER_DATA *Device,
                                       EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb,
                                       const FVB_GEOMETRY &Geometry, UINT64 End) {
  if (Device->WorkFvb != nullptr || Geometry.Base > Device->WorkAreaBase ||
      Device->WorkAreaBase + Device->WorkAreaLength > End) {
    return EFI_SUCCESS;
  }
  Device->WorkFvb = Fvb;
  EFI_LBA Lba = 0;
  if (!BlockHolding(Geometry.Base, Geometry.BlockSize, Geometry.Count, Device->WorkAreaBase,
                    &Lba)) {
    return EFI_SUCCESS;
  }
  Device->WorkAreaLba = Lba;
  Device->WorkAreaSize = Device->WorkAreaLength;
  Device->WorkBlockSize = Geometry.BlockSize;
  Device->WorkAreaOffset =
      static_cast<UINTN>(Device->WorkAreaBase - (Geometry.Base + Lba * Geometry.BlockSize));
  Device->WorkAreaBlockCount = static_cast<UINTN>(BlocksSpanned(
      static_cast<UINT64>(Device->WorkAreaOffset) + Device->WorkAreaSize, Geometry.BlockSize));
  if (Device->WorkAreaSize >= Geometry.BlockSize) {
    if (Device->WorkAreaBase % Geometry.BlockSize != 0 ||
        Device->WorkAreaLength % Geometry.BlockSize != 0) {
      return EFI_NOT_FOUND;
    }
  } else if (static_cast<UINT64>(Device->WorkAreaOffset) + Device->WorkAreaSize >
             Geometry.BlockSize) {
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

// EFI_NOT_FOUND when the spare area runs past its FVB; a halt when it is not
// a whole number of the FVB's blocks.
[[nodiscard]] EFI_STATUS ChooseSpareFvb(FTW_DRIVER_DATA *Device,
                                        EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb,
                                        const FVB_GEOMETRY &Geometry, UINT64 End,
                                        PoolBuffer *Handles) {
  if (Device->SpareFvb != nullptr || Geometry.Base > Device->SpareBase ||
      Device->SpareBase + Device->SpareLength > End) {
    return EFI_SUCCESS;
  }
  Device->SpareFvb = Fvb;
  EFI_LBA Lba = 0;
  if (!BlockHolding(Geometry.Base, Geometry.BlockSize, Geometry.Count, Device->SpareBase, &Lba)) {
    return EFI_SUCCESS;
  }
  Device->SpareStartLba = Lba;
  Device->SpareBlockSize = Geometry.BlockSize;
  Device->SpareBlockCount = Device->SpareLength / Geometry.BlockSize;
  if (Device->SpareStartLba + Device->SpareBlockCount > Geometry.Count) {
    return EFI_NOT_FOUND;
  }
  if (Device->SpareBase % Geometry.BlockSize != 0 ||
      Device->SpareLength % Geometry.BlockSize != 0) {
    // A configuration that can never work: the partition must not finish
    // starting as if the service were there.
    Handles->Reset();
    HaltForGood();
  }
  return EFI_SUCCESS;
}

} // namespace

void HaltForGood() {
  for (;;) {
#if defined(__arm__)
    __asm__ volatile("yield" ::: "memory");
#else
    __builtin_ia32_pause();
#endif
  }
}

EFI_STATUS LocateFtwFvbs(FTW_DRIVER_DATA *Device) {
  UINTN Count = 0;
  PoolBuffer Handles;
  RETURN_STATUS_IF_ERROR(ListFvbHandles(&Count, &Handles), EFI_NOT_FOUND);
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb = nullptr;
    if (EFI_ERROR(FvbOfHandle(Handles.Get<EFI_HANDLE>()[Index], &Fvb))) {
      break;
    }
    EFI_FVB_ATTRIBUTES_2 Attributes = 0;
    if (EFI_ERROR(Fvb->GetAttributes(Fvb, &Attributes)) ||
        (Attributes & EFI_FVB2_WRITE_STATUS) == 0) {
      continue;
    }
    FVB_GEOMETRY Geometry = {};
    if (EFI_ERROR(GetFvbGeometry(Fvb, &Geometry))) {
      continue;
    }
    const UINT64 End = Geometry.Base + static_cast<UINT32>(Geometry.BlockSize * Geometry.Count);
    RETURN_IF_ERROR(ChooseWorkFvb(Device, Fvb, Geometry, End));
    RETURN_IF_ERROR(ChooseSpareFvb(Device, Fvb, Geometry, End, &Handles));
  }
  if (Device->WorkFvb == nullptr || Device->SpareFvb == nullptr ||
      Device->WorkAreaLba == FTW_LBA_NOT_FOUND || Device->SpareStartLba == FTW_LBA_NOT_FOUND) {
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

EFI_STATUS InitializeFtw(FTW_DRIVER_DATA *Device) {
  RETURN_STATUS_IF_ERROR(LocateFtwFvbs(Device), EFI_NOT_FOUND);

  // The work blocks: the whole blocks that end with the working area's last
  // one, but no more than the spare area holds.
  if (Device->WorkAreaSize >= Device->WorkBlockSize) {
    Device->WorkBlockCount = Device->WorkAreaBlockCount;
  } else {
    Device->WorkBlockCount = static_cast<UINTN>(Device->WorkAreaLba) + Device->WorkAreaBlockCount;
    while (static_cast<UINT64>(Device->WorkBlockCount) * Device->WorkBlockSize >
           Device->SpareLength) {
      Device->WorkBlockCount--;
    }
  }
  // Every copy between the areas moves the work blocks through a buffer of
  // the spare area's length: they must hold the working area and fit there.
  if (Device->WorkBlockCount < Device->WorkAreaBlockCount ||
      static_cast<UINT64>(Device->WorkBlockCount) * Device->WorkBlockSize > Device->SpareLength) {
    return EFI_NOT_FOUND;
  }
  Device->WorkBlockStartLba =
      Device->WorkAreaLba + Device->WorkAreaBlockCount - Device->WorkBlockCount;
  const UINT64 InSpare = (Device->WorkAreaLba - Device->WorkBlockStartLba) * Device->WorkBlockSize +
                         Device->WorkAreaOffset;
  Device->WorkAreaLbaInSpare = InSpare / Device->SpareBlockSize;
  Device->WorkAreaOffsetInSpare = static_cast<UINTN>(InSpare % Device->SpareBlockSize);

  Device->WorkAreaCopy = reinterpret_cast<UINT8 *>(Device + 1);
  Device->WorkHeader = Device->WorkAreaCopy;
  Device->LastHeader = nullptr;
  Device->LastRecord = nullptr;

  RecoverAtStart(Device);

  Device->Protocol.QueryMaxWriteSize = QueryMaxWriteSize;
  Device->Protocol.ReserveWrites = ReserveWrites;
  Device->Protocol.SafeWrite = SafeWrite;
  Device->Protocol.ResumeWrite = ResumeWrite;
  Device->Protocol.AbandonWrite = AbandonWrite;
  Device->Protocol.QueryLastWrite = QueryLastWrite;
  return EFI_SUCCESS;
}

EFI_STATUS OnFvbInstalled(const EFI_GUID *, VOID *, EFI_HANDLE) {
  VOID *Existing = nullptr;
  if (!EFI_ERROR(gMmst->MmLocateProtocol(Guid(MM_FTW_PROTOCOL_GUID), nullptr, &Existing))) {
    return EFI_SUCCESS;
  }
  FTW_DRIVER_DATA *Device = gFtwDevice;
  if (Device == nullptr || EFI_ERROR(InitializeFtw(Device))) {
    return EFI_NOT_FOUND;
  }
  (void)gMmst->MmInstallProtocolInterface(&Device->Handle, Guid(MM_FTW_PROTOCOL_GUID),
                                          EFI_NATIVE_INTERFACE, &Device->Protocol);
  EFI_HANDLE DispatchHandle = nullptr;
  (void)gMmst->MmiHandlerRegister(FtwMmiHandler, &MM_FTW_PROTOCOL_GUID, &DispatchHandle);
  return EFI_SUCCESS;
}

EFI_STATUS OnEndOfDxe(const EFI_GUID *, VOID *, EFI_HANDLE) {
  EndOfDxeSeen = 1;
  return EFI_SUCCESS;
}

EFI_STATUS FtwEntryPoint(EFI_HANDLE, EFI_MM_SYSTEM_TABLE *MmSystemTable) {
  RETURN_IF_ERROR(DriverPrologue(MmSystemTable, gMmst, gHobList));
  EndOfDxeSeen = 0;

  // The NV base is read only through an interface that was found: the
  // dispatcher starts this driver after the FVB's, but nothing here relies on it.
  VOID *Fvb = nullptr;
  if (EFI_ERROR(gMmst->MmLocateProtocol(Guid(MM_FVB_PROTOCOL_GUID), nullptr, &Fvb)) ||
      Fvb == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_PHYSICAL_ADDRESS NvBase = 0;
  CopyMem(&NvBase, static_cast<const UINT8 *>(Fvb) + FVB_MEM_BASE_ADDRESS_OFFSET, sizeof(NvBase));

  PoolBuffer Block;
  RETURN_STATUS_IF_ERROR(
      PoolBuffer::Allocate(gMmst, sizeof(FTW_DRIVER_DATA) + FTW_WORK_AREA_LENGTH, &Block),
      EFI_OUT_OF_RESOURCES);
  ZeroMem(Block.Get(), sizeof(FTW_DRIVER_DATA) + FTW_WORK_AREA_LENGTH);
  FTW_DRIVER_DATA *Device = Block.Get<FTW_DRIVER_DATA>();
  Device->Signature = FTW_DRIVER_SIGNATURE;
  Device->WorkAreaLength = FTW_WORK_AREA_LENGTH;
  Device->SpareLength = FTW_SPARE_AREA_LENGTH;
  Device->WorkAreaLba = FTW_LBA_NOT_FOUND;
  Device->SpareStartLba = FTW_LBA_NOT_FOUND;
  Device->WorkAreaBase = NvBase + FTW_WORK_AREA_NV_OFFSET;
  Device->SpareBase = NvBase + FTW_SPARE_AREA_NV_OFFSET;
  Device->WorkFvb = nullptr;
  Device->SpareFvb = nullptr;
  gFtwDevice = static_cast<FTW_DRIVER_DATA *>(Block.Release());

  VOID *Registration = nullptr;
  (void)gMmst->MmRegisterProtocolNotify(&EFI_MM_END_OF_DXE_PROTOCOL_GUID, OnEndOfDxe,
                                        &Registration);
  (void)gMmst->MmRegisterProtocolNotify(&MM_FVB_PROTOCOL_GUID, OnFvbInstalled, &Registration);
  (void)OnFvbInstalled(nullptr, nullptr, nullptr);
  return EFI_SUCCESS;
}

} // namespace Ferrow
