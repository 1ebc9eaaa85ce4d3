// The request loop: each pass reports the previous request's result to the
// partition manager in a direct response and hands the next request to the
// CPU driver's entry in the CPU entry slot. It never returns.
#pragma once

#include "CpuRequestEntry.h"

namespace Halvard {

// The address of the CPU driver's CPU_REQUEST_ENTRY; 0 until the CPU driver
// fills it during its start-up (it finds the slot through a HOB). Read on
// every pass; while it is 0 each request is refused as EFI_UNSUPPORTED.
extern UINT32 CpuEntrySlot;

// The report code the partition manager receives for a CPU-entry status:
// EFI_SUCCESS 0, EFI_INVALID_PARAMETER -2, EFI_OUT_OF_RESOURCES -5,
// EFI_ACCESS_DENIED -3, anything else (warnings included) -1.
INT32 ReportCodeOf(EFI_STATUS Status);

// Sends ReportCode (the start-up result) in the first direct response, then
// serves requests forever.
[[noreturn]] void RequestLoop(INT32 ReportCode);

} // namespace Halvard
