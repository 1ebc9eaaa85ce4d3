// Finding FVB interfaces: by handle, by an address inside their blocks, or by
// their exact base address and attribute word (the MMI's way to name one).
#pragma once

#include "EfiStatus.h"
#include "FirmwareVolumeBlock.h"
#include "base/PoolBuffer.h"

namespace Ferrow {

// The handles that carry the MM FVB protocol, in a pool buffer.
//   EFI_NOT_FOUND: the size query failed; EFI_OUT_OF_RESOURCES;
//   the second query's status (nothing is then returned).
[[nodiscard]] EFI_STATUS ListFvbHandles(UINTN *Count, PoolBuffer *Handles);
// Where an FVB lies and its blocks (uniform, as reported for LBA 0).
struct FVB_GEOMETRY {
  EFI_PHYSICAL_ADDRESS Base;
  UINTN BlockSize;
  UINTN Count;
};
// EFI_ABORTED: GetPhysicalAddress or GetBlockSize failed, or the block size is
// not a power of two (no area can be addressed in such blocks).
[[nodiscard]] EFI_STATUS GetFvbGeometry(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb,
                                        FVB_GEOMETRY *Geometry);
// The FVB interface on Handle.
[[nodiscard]] EFI_STATUS FvbOfHandle(EFI_HANDLE Handle, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL **Fvb);
// The handle of the FVB whose blocks hold Address, or NULL.
EFI_HANDLE FindFvbByAddress(EFI_PHYSICAL_ADDRESS Address,
                            EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL **Fvb);
// The handle of the FVB whose base address is Address and whose attribute
// word is Attributes. EFI_ABORTED when there is none.
[[nodiscard]] EFI_STATUS FindFvbByAddressAndAttributes(EFI_PHYSICAL_ADDRESS Address,
                                                       EFI_FVB_ATTRIBUTES_2 Attributes,
                                                       EFI_HANDLE *Handle);

} // namespace Ferrow
