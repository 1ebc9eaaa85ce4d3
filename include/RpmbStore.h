// The secure OS's RPMB storage service as the partition reaches it, and the
// layout of the 48 KiB store it keeps for the partition. Both sides of the
// conversation use these: the RPMB driver in the partition and the host's
// stand-in for the secure OS.
#pragma once

#include "BaseTypes.h"
#include "EfiGuid.h"

// The secure OS endpoint that serves the store (receiver id of each request).
inline constexpr UINT32 RPMB_SERVICE_ENDPOINT_ID = 4;

// Payload words naming the service in w3 of a direct request. They are not
// FF-A function ids here, though their values lie in that range.
inline constexpr UINT32 RPMB_SERVICE_READ = 0x84000066u;
inline constexpr UINT32 RPMB_SERVICE_WRITE = 0x84000067u;

// Status words the service answers with in w3 of its direct response. Any
// other value is a refusal the partition reports as access denied.
inline constexpr INT32 RPMB_STATUS_SUCCESS = 0;
inline constexpr INT32 RPMB_STATUS_UNSUPPORTED = -1;
inline constexpr INT32 RPMB_STATUS_INVALID_PARAMETER = -2;
inline constexpr INT32 RPMB_STATUS_OUT_OF_RESOURCES = -5;

// Geometry: a flat array of bytes addressed from 0, erased value 0xFF.
inline constexpr UINT32 RPMB_STORE_SIZE = 0xC000;
inline constexpr UINT32 RPMB_BLOCK_SIZE = 0x1000;
inline constexpr UINT32 RPMB_BLOCK_COUNT = 12;
inline constexpr UINT8 RPMB_ERASED_BYTE = 0xFF;
static_assert(RPMB_BLOCK_SIZE * RPMB_BLOCK_COUNT == RPMB_STORE_SIZE);

// The NV layout inside the store (the same offsets in the partition's mirror).
inline constexpr UINT32 NV_VARIABLE_REGION_OFFSET = 0x0000;
inline constexpr UINT32 NV_FTW_WORKING_REGION_OFFSET = 0x4000;
inline constexpr UINT32 NV_FTW_SPARE_REGION_OFFSET = 0x8000;
inline constexpr UINT32 NV_REGION_SIZE = 0x4000;
static_assert(NV_FTW_SPARE_REGION_OFFSET + NV_REGION_SIZE == RPMB_STORE_SIZE);

// FileSystemGuid of the firmware volume that opens the NV variable region.
inline constexpr EFI_GUID NV_DATA_FV_GUID = {
    0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};
