// Start-up of the variable service, in two stages.
//
// The entry (stage one) copies the NV region out of the RPMB FVB's mirror and
// checks it, creates the service state, takes over a HOB store, creates the
// volatile store, publishes the MM variable and variable-check protocols and
// registers the request handler. From then on reads and volatile writes work.
// Stage two runs once the fault-tolerant write protocol exists: it binds the
// FVB that serves the NV region, so that NV writes and reclaims go to the live
// store, repairs a store whose free space is not blank, flushes the HOB store
// and starts the authentication layer.
//
// The region, the HOBs and the FVB's volume header are not trusted: they are
// read through bounded views and copied before use. When a store cannot be
// set up, the state is released (gVariableState NULL) and the service stays
// installed: every request, and every member of the MM variable protocol, is
// refused with the reason (gUnavailableStatus).
#pragma once

#include "EfiStatus.h"
#include "FirmwareVolumeBlock.h"
#include "MmSystemTable.h"
#include "variable/store/VariableState.h"

namespace Ostrel {

// The image entry.
//   EFI_INCOMPATIBLE_VERSION: the MM system table is too old; nothing was done.
//   EFI_SUCCESS: otherwise, whether or not the stores could be set up.
EFI_STATUS VariableEntryPoint(EFI_HANDLE ImageHandle, EFI_MM_SYSTEM_TABLE *MmSystemTable);

// The stores of stage one, each into the state created before them. Each
// returns its failure with nothing of its own left allocated.
//   SetUpNvStore (gNvBase set, Fvb the FVB found there): the status of a
//     failed read of Fvb (its mirror could not be loaded),
//     EFI_OUT_OF_RESOURCES, EFI_VOLUME_CORRUPTED (not an NV volume, or its
//     store is not valid, not 4-byte aligned or not wholly inside the region).
//   SetUpHobStore: EFI_OUT_OF_RESOURCES; a HOB store that is not valid is no
//     failure, it is ignored.
//   SetUpVolatileStore: EFI_OUT_OF_RESOURCES.
[[nodiscard]] EFI_STATUS SetUpNvStore(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb);
[[nodiscard]] EFI_STATUS SetUpHobStore();
[[nodiscard]] EFI_STATUS SetUpVolatileStore();

// Frees every store and the state, and records Reason as why the service
// cannot serve.
void ReleaseService(EFI_STATUS Reason);

// Stage two, notified when an MM_FTW_PROTOCOL is installed and called once
// from the entry. It runs once: later calls change nothing.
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

// Stage two's work once the FVB is bound: the reclaim of a store whose free
// space is not blank, the HOB flush, the authentication layer, the remaining
// properties and the memory overwrite lock.
//   EFI_SUCCESS, or the first step's failure: the reclaim's status (nothing
//   after it ran), or the authentication layer's error.
[[nodiscard]] EFI_STATUS WriteServiceInitialize();

} // namespace Ostrel
