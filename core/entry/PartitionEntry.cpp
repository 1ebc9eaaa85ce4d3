#include "core/entry/PartitionEntry.h"

#include "Ffa.h"
#include "base/SupervisorCall.h"
#include "core/entry/BootInformation.h"
#include "core/entry/CoreImage.h"
#include "core/entry/RequestLoop.h"
#include "core/entry/StartupHobList.h"
#include "core/services/CoreStartup.h"
#include "core/services/HobPrimitives.h"

namespace Halvard {

namespace {

// The report code of boot information start-up cannot use, sent without
// mapping a status.
constexpr INT32 UNUSABLE_BOOT_INFORMATION_REPORT = -1;

[[nodiscard]] EFI_STATUS InterfaceVersionIsSupported() {
  SUPERVISOR_CALL_ARGS Args = {};
  Args.W0 = FFA_VERSION;
  Args.W1 = FFA_VERSION_1_0;
  SupervisorCall(&Args);
  if (Args.W0 == FFA_VERSION_NOT_SUPPORTED || (Args.W0 >> 16) != 1) {
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

// Start-up once the boot information is known to be usable: the core's own
// image, the start-up HOB list and core start-up. A relocation failure is
// reported but does not stop it.
[[nodiscard]] EFI_STATUS StartCore(const PARTITION_BOOT_INFO &Info) {
  EFI_STATUS Relocation = EFI_SUCCESS;
  RETURN_IF_ERROR(PrepareCoreImage(Info, &Relocation));
  BuildStartupHobList(Info);
  CoreStartup(gHobList);
  return Relocation;
}

INT32 StartUp(UINT32 BootInfo) {
  if (EFI_STATUS Status = InterfaceVersionIsSupported(); EFI_ERROR(Status)) {
    return StartupReportCodeOf(Status);
  }
  // Read once: start-up works on its own copy of the manager's record.
  PARTITION_BOOT_INFO Info;
  if (!CopyBootInformation(BootInfo, &Info) || !BootInfoIsUsable(Info)) {
    return UNUSABLE_BOOT_INFORMATION_REPORT;
  }
  return StartupReportCodeOf(StartCore(Info));
}

} // namespace

INT32 StartupReportCodeOf(EFI_STATUS Status) {
  switch (Status) {
  case EFI_UNSUPPORTED:
    return -1;
  case EFI_INVALID_PARAMETER:
    return -2;
  case EFI_NOT_FOUND:
    return -7;
  default:
    return 0;
  }
}

void PartitionEntry(UINT32 BootInfo) {
  RequestLoop(StartUp(BootInfo));
}

} // namespace Halvard
