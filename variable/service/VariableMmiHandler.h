// The variable service's MMI handler: the normal world's variable requests
// under MM_VARIABLE_PROTOCOL_GUID, one function per request (the formats are
// in MmVariableComm.h).
//
// The message comes from the normal world, so nothing in it is trusted. A
// request whose data the handler uses is first copied into the service's
// private payload buffer and read only there; its sizes and name terminator
// are checked there before anything else, behind a speculation barrier, and
// a request that fails them is answered EFI_ACCESS_DENIED without running.
// A message the entry checks refuse, or a payload too short for its function,
// gets no answer at all: ReturnStatus keeps what the caller put there. When
// start-up could not set up the stores, every request is answered with the
// reason (gUnavailableStatus); without its private buffer, with
// EFI_OUT_OF_RESOURCES. The handler always returns EFI_SUCCESS to the
// dispatcher.
#pragma once

#include "EfiStatus.h"
#include "variable/store/VariableState.h"

namespace Ostrel {

// Room for the largest fixed part of a payload beside the largest variable.
inline constexpr UINTN PAYLOAD_FIXED_PART_ROOM = 36;

// The largest payload the handler takes with records of HeaderSize bytes.
constexpr UINTN PayloadLimitFor(UINT32 HeaderSize) {
  return SCRATCH_SIZE + PAYLOAD_FIXED_PART_ROOM - HeaderSize;
}

// The private payload buffer, of exactly gPayloadLimit bytes; NULL (and the
// limit 0) until RegisterVariableMmiHandler succeeded.
extern UINT8 *gPayloadBuffer;
extern UINTN gPayloadLimit;

// For start-up, once the service state exists (or start-up gave up on it):
// reads the normal-world buffer's range from the HOB list, allocates the
// private payload buffer for the store's record format and registers
// MmiHandler.
//   EFI_OUT_OF_RESOURCES: no pool for the buffer; the handler is registered
//                         and refuses every request.
//   What MmiHandlerRegister returns when it fails (the buffer is freed).
[[nodiscard]] EFI_STATUS RegisterVariableMmiHandler();

EFI_STATUS MmiHandler(EFI_HANDLE DispatchHandle, const VOID *Context, VOID *CommBuffer,
                      UINTN *CommBufferSize);

} // namespace Ostrel
