// The write side of the variable service: SetVariable with its argument and
// size rules, the update that appends, replaces and deletes records, and the
// byte writes into the stores.
//
// Nothing on this path allocates: each new record is assembled in the scratch
// area behind the volatile store, and the NV cache follows the NV store by
// copying the bytes that were written. On the NV store every step is one or
// more FVB Write calls: one byte per state change, four calls per appended
// record (more when it crosses a block boundary). A record reaches state 0x3F
// only when header, name and data are all on the device, and a replaced record
// goes to 0x3E before its replacement is written, so a failure at any step
// leaves the old value or the new one readable.
#pragma once

#include "EfiStatus.h"
#include "EfiTime.h"
#include "FirmwareVolumeBlock.h"
#include "variable/VariableState.h"

namespace Ostrel {

// The UEFI SetVariable, in the order of its checks:
//   EFI_INVALID_PARAMETER: no name, an empty name or no GUID; data size
//     without data; an unknown attribute bit; runtime access without boot
//     services access; non-volatile alone; an authentication bit while the
//     authentication layer is not initialised; a hardware error record; name
//     and payload above the size limit; an existing variable with other
//     attributes.
//   EFI_UNSUPPORTED: runtime without boot services access together with
//     EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS; both authentication bits; an
//     EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS write not exactly 560 bytes.
//   EFI_SECURITY_VIOLATION: a time-based authenticated write whose descriptor
//     does not fit its data.
//   EFI_WRITE_PROTECTED: at run time, a variable without runtime access.
//   Otherwise what the checks and the update return.
EFI_STATUS SetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 Attributes,
                       UINTN DataSize, VOID *Data);

// SetVariable for other MM drivers: the request counts as trusted.
EFI_STATUS TrustedSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                              UINT32 Attributes, UINTN DataSize, VOID *Data);

// Writes DataSize bytes of Data as the variable's new value, or deletes it.
// Position holds FindVariable's result for the same name and GUID; after a
// reclaim it points at the new record. Data must not lie in the scratch area.
//   EFI_NOT_AVAILABLE_YET: a non-volatile or authenticated write, or any
//     change of a variable in the NV store, before the write service is ready.
//   EFI_WRITE_PROTECTED: at run time, a volatile variable.
//   EFI_INVALID_PARAMETER: at run time, a variable without non-volatile and
//     runtime access; an append beyond the size limit.
//   EFI_NOT_FOUND: deleting a variable that does not exist.
//   EFI_OUT_OF_RESOURCES: the store is full (the error flag is recorded for
//     the NV store), or the record would not fit the scratch area.
//   The FVB's status when a write fails.
[[nodiscard]] EFI_STATUS UpdateVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                        const VOID *Data, UINTN DataSize, UINT32 Attributes,
                                        UINT32 KeyIndex, UINT64 MonotonicCount,
                                        VARIABLE_POSITION *Position, const EFI_TIME *TimeStamp);

// Writes Size bytes at Location (an address, or with ByOffset an offset from
// the store's start) of the volatile store, or of the NV store through Fvb,
// split at the block boundaries of the NV volume's block map.
//   EFI_OUT_OF_RESOURCES: the range runs past the volatile store, past the
//     NV volume, or past the blocks its block map describes.
//   EFI_INVALID_PARAMETER: the range starts before the store or volume.
//   EFI_UNSUPPORTED: an NV write without an FVB.
//   The FVB's status when a call fails.
[[nodiscard]] EFI_STATUS WriteVariableStore(BOOLEAN Volatile, BOOLEAN ByOffset,
                                            EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb,
                                            UINTN Location, UINT32 Size, UINT8 *Buffer);

// The limit on header, name and data together for a write with Attributes.
UINT32 VariableSizeLimit(UINT32 Attributes);

} // namespace Ostrel
