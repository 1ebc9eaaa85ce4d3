// Quillon's image entry and the configuration protocol through which the core
// hands over its request entry.
#include "cpu/CpuDriver.h"

#include "base/CheckedMath.h"
#include "base/DriverStartup.h"
#include "base/PoolBuffer.h"
#include "base/ScopeGuard.h"

namespace Quillon {

constinit EFI_MM_SYSTEM_TABLE *gMmst = nullptr;
constinit VOID *gHobList = nullptr;
constinit EFI_MMRAM_DESCRIPTOR NsBufferDescriptor = {};
constinit PROCESSOR_INFO_HOB_DATA *ProcessorInfoCopy = nullptr;
constinit EFI_MM_COMMUNICATE_HEADER **PerCpuRequestCopy = nullptr;
constinit UINT32 PerCpuRequestCopyCount = 0;
constinit EFI_MM_ENTRY_POINT CoreEntry = nullptr;
constinit EFI_MM_CONFIGURATION_PROTOCOL MmConfiguration = {
    .MmramReservedRegions = nullptr,
    .RegisterMmEntry = CpuRegisterMmEntry,
};

namespace {

// The protocol database takes a mutable GUID pointer but does not write it.
EFI_GUID *ConfigurationProtocolGuid() {
  return const_cast<EFI_GUID *>(&EFI_MM_CONFIGURATION_PROTOCOL_GUID);
}

// Writes CpuRequestEntry into the core's slot; Previous receives what it held.
[[nodiscard]] EFI_STATUS PublishRequestEntry(UINT32 **Slot, UINT32 *Previous) {
  ByteView Data;
  RETURN_IF_ERROR(GetGuidHobBytes(gHobList, &CPU_ENTRY_SLOT_HOB_GUID, &Data));
  UINT32 SlotAddress = 0;
  RETURN_IF_ERROR(Data.Read32(0, &SlotAddress));
  if (SlotAddress == 0) {
    return EFI_INVALID_PARAMETER;
  }
  *Slot = PointerAt<UINT32>(SlotAddress);
  *Previous = **Slot;
  **Slot = static_cast<UINT32>(reinterpret_cast<UINTN>(&CpuRequestEntry));
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS ReadNsBufferDescriptor() {
  ByteView Data;
  RETURN_IF_ERROR(GetGuidHobBytes(gHobList, &NS_BUFFER_HOB_GUID, &Data));
  return Data.Read(0, &NsBufferDescriptor);
}

// The HOB's count decides the copy's size, and the copy is never larger than
// the HOB's data: counts beyond what the data holds are refused, which also
// keeps 16 + 48 x count far from wrapping.
[[nodiscard]] EFI_STATUS CopyProcessorInfo(PoolBuffer *Copy) {
  ByteView Data;
  RETURN_IF_ERROR(GetGuidHobBytes(gHobList, &PROCESSOR_INFO_HOB_GUID, &Data));
  if (Data.Length() < PROCESSOR_INFO_HOB_HEADER_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 ProcessorCount = 0;
  RETURN_IF_ERROR(Data.Read64(offsetof(PROCESSOR_INFO_HOB_DATA, ProcessorCount), &ProcessorCount));
  const UINTN Count = static_cast<UINT32>(ProcessorCount);
  if (Count >
      (Data.Length() - PROCESSOR_INFO_HOB_HEADER_SIZE) / sizeof(EFI_PROCESSOR_INFORMATION)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN Size = PROCESSOR_INFO_HOB_HEADER_SIZE + Count * sizeof(EFI_PROCESSOR_INFORMATION);
  RETURN_IF_ERROR(PoolBuffer::Allocate(gMmst, Size, Copy));
  return Data.CopyOut(0, Copy->Get(), Size);
}

// PerCpuRequestCopy, one entry per enabled CPU. Cleared, so that no entry is
// taken for a request before one was copied into it.
[[nodiscard]] EFI_STATUS AllocatePerCpuRequestCopy(const PROCESSOR_INFO_HOB_DATA *Info,
                                                   PoolBuffer *Array, UINT32 *Count) {
  const UINT32 Enabled = static_cast<UINT32>(Info->EnabledProcessorCount);
  UINTN Size = 0;
  if (!CheckedMultiply<UINTN>(Enabled, sizeof(EFI_MM_COMMUNICATE_HEADER *), &Size)) {
    return EFI_OUT_OF_RESOURCES;
  }
  RETURN_IF_ERROR(PoolBuffer::Allocate(gMmst, Size, Array));
  ZeroMem(Array->Get(), Size);
  *Count = Enabled;
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS CpuRegisterMmEntry(const EFI_MM_CONFIGURATION_PROTOCOL *,
                              EFI_MM_ENTRY_POINT MmEntryPoint) {
  CoreEntry = MmEntryPoint;
  return EFI_SUCCESS;
}

EFI_STATUS CpuDriverEntry(EFI_HANDLE, EFI_MM_SYSTEM_TABLE *MmSystemTable) {
  RETURN_IF_ERROR(DriverPrologue(MmSystemTable, gMmst, gHobList));

  // The core's notification runs inside this installation and registers its
  // entry with us, so CoreEntry is set once the call returns.
  EFI_HANDLE ProtocolHandle = nullptr;
  RETURN_IF_ERROR(gMmst->MmInstallProtocolInterface(&ProtocolHandle, ConfigurationProtocolGuid(),
                                                    EFI_NATIVE_INTERFACE, &MmConfiguration));
  // On a failure the core frees this image: nothing may point into it then.
  auto Uninstall = ScopeExit([&] {
    // Undoing a failure: there is nobody left to tell.
    (void)gMmst->MmUninstallProtocolInterface(ProtocolHandle, ConfigurationProtocolGuid(),
                                              &MmConfiguration);
  });

  EFI_HANDLE RootHandle = nullptr;
  RETURN_IF_ERROR(gMmst->MmiHandlerRegister(CpuRootMmiHandler, nullptr, &RootHandle));
  auto Unregister = ScopeExit([&] { (void)gMmst->MmiHandlerUnRegister(RootHandle); }); // as above

  if (gHobList == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  UINT32 *Slot = nullptr;
  UINT32 PreviousSlot = 0;
  RETURN_IF_ERROR(PublishRequestEntry(&Slot, &PreviousSlot));
  auto RestoreSlot = ScopeExit([&] { *Slot = PreviousSlot; });

  RETURN_IF_ERROR(ReadNsBufferDescriptor());

  PoolBuffer InfoCopy;
  RETURN_IF_ERROR(CopyProcessorInfo(&InfoCopy));

  PoolBuffer Array;
  UINT32 Count = 0;
  RETURN_IF_ERROR(
      AllocatePerCpuRequestCopy(InfoCopy.Get<PROCESSOR_INFO_HOB_DATA>(), &Array, &Count));

  ProcessorInfoCopy = static_cast<PROCESSOR_INFO_HOB_DATA *>(InfoCopy.Release());
  PerCpuRequestCopy = static_cast<EFI_MM_COMMUNICATE_HEADER **>(Array.Release());
  PerCpuRequestCopyCount = Count;
  RestoreSlot.Cancel();
  Unregister.Cancel();
  Uninstall.Cancel();
  return EFI_SUCCESS;
}

} // namespace Quillon
