// The boot phases the variable service follows: the end of DXE, reached by
// the MM end-of-DXE notification or the ready-to-boot request; ready to boot,
// with its one reclaim for the OS; and run time, entered at exit-boot-services
// and never left. Each flag only ever goes from FALSE to TRUE.
#pragma once

#include "BaseTypes.h"
#include "EfiGuid.h"
#include "EfiStatus.h"

namespace Ostrel {

// Set at the end of DXE: properties, lock requests and runtime cache
// registration are refused from then on.
extern BOOLEAN gEndOfDxe;
// Set once the reclaim for the OS has run.
extern BOOLEAN gReclaimForOsDone;

// The end-of-DXE point: the memory overwrite lock's step, EndOfDxe, the lock
// point of the variable checks and the quota initialisation, in that order.
// Once a boot: nothing once the end of DXE was reached or at run time.
void EnterEndOfDxe();

// Notified each time the end-of-DXE protocol is installed (the normal world
// may ask for that again at any time): EnterEndOfDxe, unless there is no
// service state. Always EFI_SUCCESS.
EFI_STATUS EndOfDxeNotify(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);

// The ready-to-boot request: the end of DXE if it has not been reached, then
// the reclaim for the OS unless it already ran.
//   EFI_UNSUPPORTED: at run time.
//   EFI_SUCCESS: otherwise.
[[nodiscard]] EFI_STATUS ReadyToBoot();

// The exit-boot-services request: run time from now on.
void ExitBootServices();

} // namespace Ostrel
