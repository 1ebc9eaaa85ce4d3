// The second start-up stage, once the fault-tolerant write protocol exists:
// it binds the FVB that serves the NV region, so that NV writes and reclaims
// go to the live store, repairs a store whose free space is not blank,
// flushes the HOB store and starts the authentication layer.
//
// The FVB's volume header is not trusted: it is read through a bounded view.
#pragma once

#include "EfiStatus.h"
#include "FirmwareVolumeBlock.h"
#include "variable/store/VariableState.h"

namespace Ostrel {

// Notified when an MM_FTW_PROTOCOL is installed and called once from the
// entry. It runs once: later calls change nothing.
//   EFI_SUCCESS: the write service is ready (now or before).
//   The locate status: no fault-tolerant write protocol yet.
//   EFI_NOT_FOUND: no writable FVB covers the NV region.
//   gUnavailableStatus: there is no service state.
EFI_STATUS FtwReadyNotify(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);

// The writable FVB (EFI_FVB2_WRITE_STATUS) whose blocks hold Address, and its
// handle; either output may be NULL.
//   EFI_NOT_FOUND: there is none, or the handles could not be listed.
[[nodiscard]] EFI_STATUS GetFvbByAddress(EFI_PHYSICAL_ADDRESS Address, EFI_HANDLE *Handle,
                                         EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL **Fvb);

// The work once the FVB is bound: the reclaim of a store whose free space is
// not blank or that holds damaged bytes (with "KeysLost" when those named a
// key and no PK survived), the HOB flush, the authentication layer, the
// remaining properties, the store's health for this boot and the memory
// overwrite lock.
//   EFI_SUCCESS, or the first step's failure: the reclaim's status (nothing
//   after it ran), or the authentication layer's error.
[[nodiscard]] EFI_STATUS WriteServiceInitialize();

} // namespace Ostrel
