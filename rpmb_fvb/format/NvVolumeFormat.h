// The format of the RPMB store's NV volume as its start-up decides on it:
// the header image a format writes, whether a store holds a valid NV volume,
// and whether the fault-tolerant write journal is in force. Partition code
// without state, linked by the RPMB driver and by the host's store tools, so
// that an offline look at a store decides as the driver does.
//
// The store's bytes come from outside the partition: every field is read
// through a checked view.
#pragma once

#include "PiFirmwareVolume.h"
#include "RpmbStore.h"
#include "VariableStoreHeader.h"
#include "base/ByteView.h"

namespace NvFormat {

// What GetAttributes reports and the volume header carries.
inline constexpr EFI_FVB_ATTRIBUTES_2 RPMB_FVB_ATTRIBUTES =
    EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS | EFI_FVB2_WRITE_ENABLED_CAP |
    EFI_FVB2_WRITE_STATUS | EFI_FVB2_STICKY_WRITE | EFI_FVB2_MEMORY_MAPPED |
    EFI_FVB2_ERASE_POLARITY;
static_assert(RPMB_FVB_ATTRIBUTES == 0x00000E36);

// The header image a format writes at store offset 0: the NV volume header with
// its one block run and terminator, then an empty authenticated variable store
// header. Only the first RPMB_NV_HEADER_IMAGE_SIZE bytes are ever written.
struct RPMB_NV_HEADER_IMAGE {
  EFI_FIRMWARE_VOLUME_HEADER FvHeader;
  EFI_FV_BLOCK_MAP_ENTRY BlockMapEnd;
  VAR_STORE_HEADER StoreHeader;
};
inline constexpr UINTN RPMB_NV_HEADER_IMAGE_SIZE = 100;
static_assert(offsetof(RPMB_NV_HEADER_IMAGE, BlockMapEnd) == 64);
static_assert(offsetof(RPMB_NV_HEADER_IMAGE, StoreHeader) == EFI_FV_HEADER_SIZE_ONE_BLOCK_RUN);
static_assert(offsetof(RPMB_NV_HEADER_IMAGE, StoreHeader) + sizeof(VAR_STORE_HEADER) ==
              RPMB_NV_HEADER_IMAGE_SIZE);

// Fills Image (RPMB_NV_HEADER_IMAGE_SIZE bytes) with the header image, the
// volume header's checksum computed last. A header rewrite in front of plain
// records names their form; a format names the authenticated one.
void BuildNvHeaderImage(UINT8 *Image,
                        const EFI_GUID &StoreSignature = AUTHENTICATED_VARIABLE_STORE_GUID);

// TRUE when Store holds a valid NV volume: the volume header's revision,
// signature, length, file system GUID and checksum, and behind it a variable
// store header of either signature whose size fills the NV region, marked
// ready and good.
bool HoldsNvVolume(const ByteView &Store);

// TRUE when the journal's working area carries its one valid header: the
// journal may then hold the one copy of the NV region, which a format would
// lose.
bool JournalInForce(const ByteView &Store);

} // namespace NvFormat
