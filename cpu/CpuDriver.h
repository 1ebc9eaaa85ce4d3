// Quillon, the CPU driver: carries each request from the core's request loop
// into MMI dispatch.
//
// At start-up it installs the MM configuration protocol (through which the
// core hands over its entry), registers the root MMI handler and writes
// CpuRequestEntry into the core's CPU entry slot. For each request it checks
// that the communicate buffer lies inside the normal-world buffer, works only
// on an MMRAM copy of it, and copies the reply back. The normal world may
// rewrite its buffer at any moment, so the length is read from it once and
// nothing beyond the checked size is ever copied either way.
//
// The globals are written at start-up and, for PerCpuRequestCopy, per request.
#pragma once

#include "CpuRequestEntry.h"
#include "Hob.h"
#include "MmCommunicate.h"
#include "MmConfiguration.h"
#include "MmSystemTable.h"

namespace Quillon {

// The image's MM system table and HOB list, kept by the prologue.
extern EFI_MM_SYSTEM_TABLE *gMmst;
extern VOID *gHobList;

// The normal-world buffer (only PhysicalStart and PhysicalSize are used).
extern EFI_MMRAM_DESCRIPTOR NsBufferDescriptor;
// Pool copy of the processor information HOB's data.
extern PROCESSOR_INFO_HOB_DATA *ProcessorInfoCopy;
// Per CPU, the MMRAM copy of the request it is serving, or NULL.
extern EFI_MM_COMMUNICATE_HEADER **PerCpuRequestCopy;
// Entries in PerCpuRequestCopy: the low 32 bits of EnabledProcessorCount.
extern UINT32 PerCpuRequestCopyCount;
// The core's request entry, NULL until the core registers it.
extern EFI_MM_ENTRY_POINT CoreEntry;
extern EFI_MM_CONFIGURATION_PROTOCOL MmConfiguration;

static_assert(sizeof(EFI_MM_COMMUNICATE_HEADER *) == 4, "PerCpuRequestCopy holds 4-byte entries");

// The image entry.
//   EFI_INCOMPATIBLE_VERSION: the table is older than the driver needs.
//   Failures of the protocol installation, the handler registration and the
//   allocations are returned as they come.
//   EFI_OUT_OF_RESOURCES: no HOB list, or a PerCpuRequestCopy of
//                         EnabledProcessorCount entries cannot be sized.
//   EFI_NOT_FOUND: a start-up HOB is missing.
//   EFI_INVALID_PARAMETER: a start-up HOB's data is shorter than what it
//                         describes, or the CPU entry slot's address is 0.
// Every registration and the slot written before a failure are undone, and
// the pool taken is freed, so that nothing points into the image when the
// core frees it.
EFI_STATUS CpuDriverEntry(EFI_HANDLE ImageHandle, EFI_MM_SYSTEM_TABLE *MmSystemTable);

// RegisterMmEntry of MmConfiguration: keeps the core's entry. Always EFI_SUCCESS.
EFI_STATUS CpuRegisterMmEntry(const EFI_MM_CONFIGURATION_PROTOCOL *This,
                              EFI_MM_ENTRY_POINT MmEntryPoint);

// The CPU_REQUEST_ENTRY the request loop calls for every request.
//   EFI_INVALID_PARAMETER: EventId is neither MM_COMMUNICATE_ID nor
//     FFA_MSG_SEND_DIRECT_REQ, BufferAddress is 0, CpuIndex has no entry in
//     PerCpuRequestCopy, or the 21-byte header does not end before the
//     normal-world buffer does.
//   EFI_ACCESS_DENIED: the buffer starts below the normal-world buffer, or
//     header and payload do not end before it does.
//   EFI_OUT_OF_RESOURCES: no pool for the copy, or the copy cannot be freed.
//   EFI_UNSUPPORTED: the core never registered its entry.
//   EFI_SUCCESS: the request was dispatched, whatever its handler decided.
EFI_STATUS CpuRequestEntry(UINT32 EventId, UINT32 CpuIndex, UINT32 BufferAddress);

// The root MMI handler: dispatches the current CPU's copy by its header GUID.
//   EFI_NOT_FOUND: the current CPU serves no request.
//   Otherwise what the GUID dispatch returns.
EFI_STATUS CpuRootMmiHandler(EFI_HANDLE DispatchHandle, const VOID *Context, VOID *CommBuffer,
                             UINTN *CommBufferSize);

} // namespace Quillon
