// Device access to the areas: state bits, byte ranges that may span blocks,
// runs of whole blocks and erases.

#include "ftw/WorkAreaAccess.h"

#include "ftw/WorkAreaFormat.h"

namespace Ferrow {

namespace {

// Lba and Offset with Offset brought inside its block.
[[nodiscard]] bool NormalisePosition(UINTN BlockSize, EFI_LBA *Lba, UINTN *Offset) {
  if (BlockSize == 0) {
    return false;
  }
  *Lba += *Offset / BlockSize;
  *Offset %= BlockSize;
  return true;
}

enum class Direction { Read, Write };

// One device call per block. A call that moves another count than asked is a
// failure: going on would put the rest of the bytes in the wrong place.
[[nodiscard]] EFI_STATUS MoveBytes(Direction Way, const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb,
                                   UINTN BlockSize, EFI_LBA Lba, UINTN Offset, UINTN Length,
                                   UINT8 *Buffer) {
  if (!NormalisePosition(BlockSize, &Lba, &Offset)) {
    return EFI_DEVICE_ERROR;
  }
  while (Length > 0) {
    const UINTN Chunk = Length > BlockSize - Offset ? BlockSize - Offset : Length;
    UINTN Moved = Chunk;
    const EFI_STATUS Status = Way == Direction::Read ? Fvb->Read(Fvb, Lba, Offset, &Moved, Buffer)
                                                     : Fvb->Write(Fvb, Lba, Offset, &Moved, Buffer);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Moved != Chunk) {
      return EFI_DEVICE_ERROR;
    }
    Offset = 0;
    Length -= Chunk;
    Buffer += Chunk;
    Lba += 1;
  }
  return EFI_SUCCESS;
}

// Write takes a mutable buffer but only reads it.
UINT8 *WritableView(const UINT8 *Buffer) {
  return const_cast<UINT8 *>(Buffer);
}

} // namespace

EFI_STATUS SetStateBit(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb, UINTN BlockSize, EFI_LBA Lba,
                       UINTN Offset, UINT8 Bit) {
  // Through MoveBytes, so that a call that moves no byte fails: a byte never
  // read must not be written back as 0, which would set every flag in it.
  UINT8 Byte = 0;
  RETURN_STATUS_IF_ERROR(MoveBytes(Direction::Read, Fvb, BlockSize, Lba, Offset, 1, &Byte),
                         EFI_ABORTED);
  Byte = static_cast<UINT8>(Byte & ~Bit);
  return MoveBytes(Direction::Write, Fvb, BlockSize, Lba, Offset, 1, &Byte);
}

EFI_STATUS ReadAreaBytes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb, UINTN BlockSize,
                         EFI_LBA Lba, UINTN Offset, UINTN Length, UINT8 *Buffer) {
  RETURN_STATUS_IF_ERROR(MoveBytes(Direction::Read, Fvb, BlockSize, Lba, Offset, Length, Buffer),
                         EFI_ABORTED);
  return EFI_SUCCESS;
}

EFI_STATUS WriteAreaBytes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb, UINTN BlockSize,
                          EFI_LBA Lba, UINTN Offset, UINTN Length, const UINT8 *Buffer) {
  RETURN_STATUS_IF_ERROR(
      MoveBytes(Direction::Write, Fvb, BlockSize, Lba, Offset, Length, WritableView(Buffer)),
      EFI_ABORTED);
  return EFI_SUCCESS;
}

EFI_STATUS ReadBlocks(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb, UINTN BlockSize, EFI_LBA Lba,
                      UINTN Length, UINT8 *Buffer) {
  return MoveBytes(Direction::Read, Fvb, BlockSize, Lba, 0, Length, Buffer);
}

EFI_STATUS WriteBlocks(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb, UINTN BlockSize, EFI_LBA Lba,
                       UINTN Length, const UINT8 *Buffer) {
  return MoveBytes(Direction::Write, Fvb, BlockSize, Lba, 0, Length, WritableView(Buffer));
}

EFI_STATUS EraseBlockRange(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb, EFI_LBA Lba,
                           UINTN Count) {
  // The list is read with va_arg as 64-bit LBAs and UINTN counts.
  return Fvb->EraseBlocks(Fvb, static_cast<unsigned long long>(Lba), Count,
                          static_cast<unsigned long long>(EFI_LBA_LIST_TERMINATOR));
}

EFI_STATUS SetWorkAreaStateBit(FTW_DRIVER_DATA *Device, UINT8 *P, UINT8 Bit) {
  RETURN_IF_ERROR(SetStateBit(Device->WorkFvb, Device->WorkBlockSize, Device->WorkAreaLba,
                              Device->WorkAreaOffset + AreaOffsetOf(Device, P), Bit));
  *P = static_cast<UINT8>(*P & ~Bit);
  return EFI_SUCCESS;
}

} // namespace Ferrow
