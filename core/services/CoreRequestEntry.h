// The core's request entry, which the CPU driver calls for every request once
// it has learnt it through the MM configuration protocol, and the protocol
// notification through which the core hands it over.
#pragma once

#include "MmConfiguration.h"

namespace Halvard {

// The core's EFI_MM_ENTRY_POINT: takes the request's CPU context into the MM
// system table, serves a communicate buffer handed over through the core state
// record (refusing one that is out of range or shorter than a communicate
// header), then runs the root MMI dispatch.
VOID CoreRequestEntry(const EFI_MM_ENTRY_CONTEXT *Context);

// The notification for EFI_MM_CONFIGURATION_PROTOCOL_GUID: hands the core
// state's EntryPoint to the protocol's RegisterMmEntry and marks the entry
// registered. Always EFI_SUCCESS; nothing is registered without a core state
// record or through an interface without RegisterMmEntry.
EFI_STATUS OnMmConfiguration(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);

} // namespace Halvard
