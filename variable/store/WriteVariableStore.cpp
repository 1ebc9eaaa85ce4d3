// Byte writes into the volatile store and, through the FVB, the NV store.
#include "variable/store/WriteVariableStore.h"
#include "base/BaseMemory.h"
#include "base/ByteView.h"
#include "base/CheckedMath.h"

namespace Ostrel {

namespace {

[[nodiscard]] EFI_STATUS WriteVolatile(STORE_LOCATION Addressing, UINTN Location, UINT32 Size,
                                       const UINT8 *Buffer) {
  const UINT64 Base = gVariableState->VolatileStoreBase;
  const UINT64 Address =
      static_cast<UINT64>(Location) + (Addressing == STORE_LOCATION::OFFSET ? Base : 0);
  if (Address < Base || Address - Base > VOLATILE_STORE_SIZE ||
      Size > VOLATILE_STORE_SIZE - (Address - Base)) {
    return Address < Base ? EFI_INVALID_PARAMETER : EFI_OUT_OF_RESOURCES;
  }
  CopyMem(PointerAt(Address), Buffer, Size);
  return EFI_SUCCESS;
}

// The cached volume header, as far as its HeaderLength (and the NV copy) go:
// the block map is read from it and never past it.
ByteView CachedFvHeader() {
  const ByteView Copy(gNvFvHeaderCache, gNvFvHeaderCache == nullptr ? 0 : NV_REGION_SIZE);
  UINT16 HeaderLength = 0;
  if (EFI_ERROR(Copy.Read16(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), &HeaderLength))) {
    return ByteView();
  }
  return ByteView(Copy.Bytes(), HeaderLength);
}

// Calls Visit(run, its first LBA, its start address) for each run of the
// block map in order, until the terminating entry, the end of the header, or
// Visit returns FALSE.
template <typename VISIT>
void ForEachBlockRun(const ByteView &Header, UINT64 Physical, VISIT Visit) {
  UINT64 RunStart = Physical;
  UINT64 Lba = 0;
  for (UINTN EntryOffset = offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);;
       EntryOffset += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    EFI_FV_BLOCK_MAP_ENTRY Run;
    if (EFI_ERROR(Header.Read(EntryOffset, &Run)) || Run.NumBlocks == 0 ||
        !Visit(Run, Lba, RunStart) ||
        !CheckedAdd<UINT64>(RunStart, static_cast<UINT64>(Run.NumBlocks) * Run.Length, &RunStart)) {
      return;
    }
    Lba += Run.NumBlocks;
  }
}

} // namespace

EFI_STATUS WriteVariableStore(VARIABLE_STORE_KIND Kind, STORE_LOCATION Addressing,
                              EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *Fvb, UINTN Location, UINT32 Size,
                              UINT8 *Buffer) {
  ForgetEnumerationCursor();
  if (Kind == VARIABLE_STORE_KIND::VOLATILE) {
    return WriteVolatile(Addressing, Location, Size, Buffer);
  }
  if (Fvb == nullptr) {
    return EFI_UNSUPPORTED;
  }
  EFI_PHYSICAL_ADDRESS Physical = 0;
  RETURN_IF_ERROR(Fvb->GetPhysicalAddress(Fvb, &Physical));
  const ByteView Header = CachedFvHeader();
  UINT64 FvLength = 0;
  UINT64 FvEnd = 0;
  UINT64 Address = 0;
  UINT64 WriteEnd = 0;
  if (EFI_ERROR(Header.Read64(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), &FvLength)) ||
      !CheckedAdd<UINT64>(Physical, FvLength, &FvEnd) ||
      !CheckedAdd<UINT64>(Location,
                          Addressing == STORE_LOCATION::OFFSET ? gVariableState->NvStoreBase : 0,
                          &Address) ||
      !CheckedAdd<UINT64>(Address, Size, &WriteEnd) || WriteEnd > FvEnd) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Address < Physical) {
    return EFI_INVALID_PARAMETER;
  }
  if (Size == 0) {
    return EFI_SUCCESS;
  }

  // The block map: runs of equal blocks, LBAs counted from 0 across all runs.
  // A range the map does not wholly cover is refused before anything is written.
  UINT64 MapEnd = Physical;
  ForEachBlockRun(Header, Physical,
                  [&](const EFI_FV_BLOCK_MAP_ENTRY &Run, UINT64, UINT64 RunStart) {
                    const UINT64 RunLength = static_cast<UINT64>(Run.NumBlocks) * Run.Length;
                    return CheckedAdd<UINT64>(RunStart, RunLength, &MapEnd);
                  });
  if (WriteEnd > MapEnd) {
    return EFI_OUT_OF_RESOURCES;
  }

  // Each block the range touches gets one Write.
  UINT32 Remaining = Size;
  UINT8 *Cursor = Buffer;
  EFI_STATUS Status = EFI_SUCCESS;
  ForEachBlockRun(
      Header, Physical, [&](const EFI_FV_BLOCK_MAP_ENTRY &Run, UINT64 Lba, UINT64 RunStart) {
        const UINT64 RunLength = static_cast<UINT64>(Run.NumBlocks) * Run.Length;
        while (Remaining > 0 && Run.Length != 0 && Address >= RunStart &&
               Address - RunStart < RunLength) {
          const UINT64 Block = (Address - RunStart) / Run.Length;
          const UINTN InBlock = static_cast<UINTN>(Address - RunStart - Block * Run.Length);
          const UINT32 Room = Run.Length - InBlock;
          UINTN NumBytes = Remaining < Room ? Remaining : Room;
          const UINT32 Count = NumBytes;
          Status = Fvb->Write(Fvb, Lba + Block, InBlock, &NumBytes, Cursor);
          if (EFI_ERROR(Status)) {
            return false;
          }
          Remaining -= Count;
          Address += Count;
          Cursor += Count;
        }
        return Remaining > 0;
      });
  return Status;
}

} // namespace Ostrel
