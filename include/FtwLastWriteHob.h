// The HOB an earlier boot phase may leave when it interrupted a fault-tolerant
// write of its own: where the write was going and where its new contents wait.
// The variable service reads it when it copies its region before the
// fault-tolerant write service is up. Its bytes are untrusted.
#pragma once

#include "BaseTypes.h"
#include "EfiGuid.h"

inline constexpr EFI_GUID FTW_LAST_WRITE_HOB_GUID = {
    0x1D3E9CB8, 0x43AF, 0x490B, {0x83, 0x0A, 0x35, 0x16, 0xAA, 0x53, 0x20, 0x47}};

// The data after the 24-byte GUID HOB header.
struct FTW_LAST_WRITE_HOB_DATA {
  EFI_PHYSICAL_ADDRESS TargetAddress;
  EFI_PHYSICAL_ADDRESS SpareAddress;
  UINT64 Length; // not read
};
static_assert(offsetof(FTW_LAST_WRITE_HOB_DATA, TargetAddress) == 0);
static_assert(offsetof(FTW_LAST_WRITE_HOB_DATA, SpareAddress) == 8);
static_assert(offsetof(FTW_LAST_WRITE_HOB_DATA, Length) == 16);
static_assert(sizeof(FTW_LAST_WRITE_HOB_DATA) == 24);
