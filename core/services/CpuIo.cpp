// The CPU I/O slots of the MM system table. The partition has no port or
// device memory of its own to offer, so every access is refused.
#include "core/services/CoreServices.h"

namespace Halvard {

EFI_STATUS MmIoNotAvailable(const EFI_MM_CPU_IO_PROTOCOL *, EFI_MM_IO_WIDTH, UINT64, UINTN,
                            VOID *) {
  return EFI_NOT_AVAILABLE_YET;
}

} // namespace Halvard
