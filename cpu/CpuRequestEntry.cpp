// The CPU driver's request entry: one normal-world request from the check of
// its buffer to the copy of the reply back.
#include "Ffa.h"
#include "base/BaseMemory.h"
#include "base/CheckedMath.h"
#include "cpu/CpuDriver.h"

namespace Quillon {

namespace {

// One read of a little-endian word the normal world may be rewriting; the
// compiler may neither repeat it nor defer it.
UINT32 ReadNormalWorld32(UINTN Address) {
  const volatile UINT8 *Bytes = PointerAt<const volatile UINT8>(Address);
  UINT32 Value = 0;
  for (UINTN Index = 0; Index < sizeof(UINT32); Index++) {
    Value |= static_cast<UINT32>(Bytes[Index]) << (8 * Index);
  }
  return Value;
}

} // namespace

EFI_STATUS CpuRequestEntry(UINT32 EventId, UINT32 CpuIndex, UINT32 BufferAddress) {
  if ((EventId != MM_COMMUNICATE_ID && EventId != FFA_MSG_SEND_DIRECT_REQ) || BufferAddress == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Only indices with an entry in PerCpuRequestCopy are served; this also
  // refuses every request before start-up has allocated the array.
  if (CpuIndex >= PerCpuRequestCopyCount) {
    return EFI_INVALID_PARAMETER;
  }

  const uint64_t Start = NsBufferDescriptor.PhysicalStart;
  uint64_t End = 0;
  if (!CheckedAdd<uint64_t>(Start, NsBufferDescriptor.PhysicalSize, &End) ||
      End > ADDRESS_SPACE_END) {
    End = ADDRESS_SPACE_END;
  }
  const uint64_t Address = BufferAddress;
  if (Address < Start) {
    return EFI_ACCESS_DENIED;
  }
  if (Address + MM_COMMUNICATE_MINIMUM_SIZE >= End) {
    return EFI_INVALID_PARAMETER;
  }

  // The only read of the length: every later step uses this value and Size.
  const UINT32 MessageLength =
      ReadNormalWorld32(BufferAddress + offsetof(EFI_MM_COMMUNICATE_HEADER, MessageLength));
  const uint64_t CheckedSize = static_cast<uint64_t>(MessageLength) + MM_COMMUNICATE_MINIMUM_SIZE;
  if (Address + CheckedSize >= End) {
    return EFI_ACCESS_DENIED;
  }
  // Below End, and End is within the 32-bit address space.
  const UINTN Size = static_cast<UINTN>(CheckedSize);

  VOID *Buffer = nullptr;
  if (EFI_ERROR(gMmst->MmAllocatePool(EfiRuntimeServicesData, Size, &Buffer))) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *Copy = static_cast<EFI_MM_COMMUNICATE_HEADER *>(Buffer);
  CopyMem(Copy, PointerAt<VOID>(BufferAddress), Size);
  // The normal world may have changed the field since it was checked.
  Copy->MessageLength = MessageLength;
  PerCpuRequestCopy[CpuIndex] = Copy;

  const EFI_MM_ENTRY_CONTEXT Context = {
      .MmStartupThisAp = nullptr,
      .CurrentlyExecutingCpu = CpuIndex,
      .NumberOfCpus = static_cast<UINT32>(ProcessorInfoCopy->ProcessorCount),
      .CpuSaveStateSize = nullptr,
      .CpuSaveState = nullptr,
  };
  gMmst->CurrentlyExecutingCpu = Context.CurrentlyExecutingCpu;
  gMmst->NumberOfCpus = Context.NumberOfCpus;
  gMmst->CpuSaveStateSize = Context.CpuSaveStateSize;
  gMmst->CpuSaveState = Context.CpuSaveState;

  if (CoreEntry == nullptr) {
    // Nothing will serve the copy: do not leave it behind on every request.
    if (!EFI_ERROR(gMmst->MmFreePool(Copy))) {
      PerCpuRequestCopy[CpuIndex] = nullptr;
    }
    return EFI_UNSUPPORTED;
  }
  // The root dispatch comes back through CpuRootMmiHandler.
  CoreEntry(&Context);

  // The header goes back with whatever MessageLength the handler left, but
  // never more than the Size that was checked.
  CopyMem(PointerAt<VOID>(BufferAddress), Copy, Size);

  if (EFI_ERROR(gMmst->MmFreePool(Copy))) {
    return EFI_OUT_OF_RESOURCES;
  }
  PerCpuRequestCopy[CpuIndex] = nullptr;
  return EFI_SUCCESS;
}

} // namespace Quillon
