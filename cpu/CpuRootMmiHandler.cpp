// The root MMI handler: the second stage of dispatch, by the header GUID of
// the request copy the current CPU is serving.
#include "cpu/CpuDriver.h"

namespace Quillon {

static_assert(sizeof(UINTN) == sizeof(UINT32), "MessageLength serves as the handlers' UINTN size");

EFI_STATUS CpuRootMmiHandler(EFI_HANDLE, const VOID *, VOID *, UINTN *) {
  const UINTN Cpu = gMmst->CurrentlyExecutingCpu;
  if (Cpu >= PerCpuRequestCopyCount || PerCpuRequestCopy[Cpu] == nullptr) {
    return EFI_NOT_FOUND;
  }
  auto *Copy = reinterpret_cast<UINT8 *>(PerCpuRequestCopy[Cpu]);
  // Handlers work in place on the copy; one that changes *CommBufferSize
  // changes the copy's MessageLength.
  return gMmst->MmiManage(
      reinterpret_cast<const EFI_GUID *>(Copy + offsetof(EFI_MM_COMMUNICATE_HEADER, HeaderGuid)),
      nullptr, Copy + MM_COMMUNICATE_HEADER_SIZE,
      reinterpret_cast<UINTN *>(Copy + offsetof(EFI_MM_COMMUNICATE_HEADER, MessageLength)));
}

} // namespace Quillon
