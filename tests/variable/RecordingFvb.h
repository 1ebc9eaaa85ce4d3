// An in-memory FVB for the variable service's tests: the 48 KiB device as
// 12 blocks of 4 KiB, every Write recorded (block, offset, bytes) and
// applied, a chosen Write made to fail with the device unchanged, and reads
// made to fail. Its interface is laid out as the RPMB driver's (the device's
// address 36 bytes after it), so that installed it stands in for that
// driver and presents any NV region as it is.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <vector>

#include "FirmwareVolumeBlock.h"
#include "MmSystemTable.h"
#include "RpmbStore.h"
#include "tests/support/SecureOs.h"

struct FvbWrite {
  uint64_t Lba;
  UINTN Offset;
  Bytes Data;
  bool operator==(const FvbWrite &) const = default;
};

inline void PrintTo(const FvbWrite &Write, std::ostream *Out) {
  *Out << "{lba " << Write.Lba << ", offset 0x" << std::hex << Write.Offset << ", " << std::dec
       << Write.Data.size() << " bytes:";
  for (size_t Index = 0; Index < Write.Data.size() && Index < 8; Index++) {
    *Out << " " << std::hex << static_cast<int>(Write.Data[Index]) << std::dec;
  }
  *Out << (Write.Data.size() > 8 ? " ...}" : "}");
}

class RecordingFvb {
public:
  Bytes Device = Bytes(RPMB_STORE_SIZE, 0xFF);
  std::vector<FvbWrite> Writes;
  // The Write with this number (from 0) fails with FailStatus.
  std::optional<size_t> FailWrite;
  EFI_STATUS FailStatus = EFI_DEVICE_ERROR;
  // Every Read fails with this status when it is not EFI_SUCCESS.
  EFI_STATUS ReadStatus = EFI_SUCCESS;
  EFI_FVB_ATTRIBUTES_2 Attributes = 0x00000E36;

  RecordingFvb() {
    Interface.Protocol = {GetAttributes, SetAttributes, GetPhysicalAddress,
                          GetBlockSize,  Read,          Write,
                          nullptr,       nullptr};
    Interface.Owner = this;
    Interface.MemBaseAddress = reinterpret_cast<uintptr_t>(Device.data());
  }
  RecordingFvb(const RecordingFvb &) = delete;
  RecordingFvb &operator=(const RecordingFvb &) = delete;

  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Protocol() { return &Interface.Protocol; }

  // Installed under MM_FVB_PROTOCOL_GUID on a handle of its own.
  void Install(EFI_MM_SYSTEM_TABLE *Mmst) {
    EFI_GUID Guid = MM_FVB_PROTOCOL_GUID;
    ASSERT_EQ(Mmst->MmInstallProtocolInterface(&Interface.Handle, &Guid, EFI_NATIVE_INTERFACE,
                                               &Interface.Protocol),
              EFI_SUCCESS);
  }

private:
  struct INTERFACE {
    UINT32 Signature; // puts MemBaseAddress where its alignment wants it
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL Protocol;
    EFI_HANDLE Handle;
    UINT64 MemBaseAddress;
    RecordingFvb *Owner;
  } Interface = {};
  static_assert(offsetof(INTERFACE, MemBaseAddress) - offsetof(INTERFACE, Protocol) ==
                FVB_MEM_BASE_ADDRESS_OFFSET);

  static RecordingFvb *Of(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This) {
    return reinterpret_cast<const INTERFACE *>(reinterpret_cast<const uint8_t *>(This) -
                                               offsetof(INTERFACE, Protocol))
        ->Owner;
  }

  static EFI_STATUS GetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                  EFI_FVB_ATTRIBUTES_2 *Attributes) {
    *Attributes = Of(This)->Attributes;
    return EFI_SUCCESS;
  }
  static EFI_STATUS SetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *,
                                  EFI_FVB_ATTRIBUTES_2 *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS GetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This,
                                       EFI_PHYSICAL_ADDRESS *Address) {
    *Address = reinterpret_cast<uintptr_t>(Of(This)->Device.data());
    return EFI_SUCCESS;
  }
  static EFI_STATUS GetBlockSize(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *, EFI_LBA Lba,
                                 UINTN *BlockSize, UINTN *NumberOfBlocks) {
    if (Lba >= RPMB_BLOCK_COUNT) {
      return EFI_INVALID_PARAMETER;
    }
    *BlockSize = RPMB_BLOCK_SIZE;
    *NumberOfBlocks = RPMB_BLOCK_COUNT - static_cast<UINTN>(Lba);
    return EFI_SUCCESS;
  }
  static EFI_STATUS Read(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba, UINTN Offset,
                         UINTN *NumBytes, UINT8 *Buffer) {
    RecordingFvb *Self = Of(This);
    if (Self->ReadStatus != EFI_SUCCESS) {
      return Self->ReadStatus;
    }
    const uint64_t Start = Lba * RPMB_BLOCK_SIZE + Offset;
    if (Start + *NumBytes > Self->Device.size()) {
      ADD_FAILURE() << "read past the device";
      return EFI_INVALID_PARAMETER;
    }
    std::memcpy(Buffer, Self->Device.data() + Start, *NumBytes);
    return EFI_SUCCESS;
  }
  static EFI_STATUS Write(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *This, EFI_LBA Lba,
                          UINTN Offset, UINTN *NumBytes, UINT8 *Buffer) {
    RecordingFvb *Self = Of(This);
    const size_t Number = Self->Writes.size();
    Self->Writes.push_back({Lba, Offset, Bytes(Buffer, Buffer + *NumBytes)});
    // The service splits every range at the block boundaries of the block map.
    if (Offset + *NumBytes > RPMB_BLOCK_SIZE || Lba >= RPMB_BLOCK_COUNT) {
      ADD_FAILURE() << "write past its block: lba " << Lba << " offset 0x" << std::hex << Offset
                    << " length 0x" << *NumBytes;
      return EFI_INVALID_PARAMETER;
    }
    if (Self->FailWrite == Number) {
      return Self->FailStatus;
    }
    std::memcpy(Self->Device.data() + Lba * RPMB_BLOCK_SIZE + Offset, Buffer, *NumBytes);
    return EFI_SUCCESS;
  }
};
