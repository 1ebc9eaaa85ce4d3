/*
 * Builds the core state record and publishes it through gMmCoreState. CreateCoreState sets that
 * pointer before it looks at the HOB block, so callers find a signed record even when the ranges
 * are refused. CopyRanges then fills in the ranges or leaves both fields zero.
 */
#include "core/services/CoreState.h"

#include "base/BaseMemory.h"
#include "base/ByteView.h"
#include "base/CheckedMath.h"
#include "core/services/Allocator.h"

namespace Halvard {

constinit MM_CORE_STATE *gMmCoreState = nullptr;
constinit UINT64 MaxBufferAddress = 0;

namespace {

// Fills the record's ranges with a pool copy of the descriptors in the HOB
// data, read through its size so a count the data cannot hold is refused.
[[nodiscard]] EFI_STATUS CopyRanges(MM_CORE_STATE *State, ByteView Block) {
  UINT32 Count = 0;
  if (Block.Read32(offsetof(EFI_MMRAM_HOB_DESCRIPTOR_BLOCK, NumberOfMmReservedRegions), &Count) !=
      EFI_SUCCESS) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Bytes = 0;
  ByteView Descriptors;
  // UINTN is 32 bits wide here, so an unchecked product could wrap to a small size that fits the
  // data while Count stayed huge.
  if (!CheckedMultiply<UINTN>(Count, sizeof(EFI_MMRAM_DESCRIPTOR), &Bytes) ||
      Block.Slice(offsetof(EFI_MMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor), Bytes, &Descriptors) !=
          EFI_SUCCESS) {
    return EFI_INVALID_PARAMETER;
  }
  if (Count == 0) {
    return EFI_SUCCESS;
  }
  VOID *Copy = AllocatePool(Bytes);
  if (Copy == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(Copy, Descriptors.Bytes(), Bytes);
  // Both fields are written only after the copy is complete, so a nonzero RangeCount means Ranges
  // points at that many descriptors.
  State->RangeCount = Count;
  State->Ranges = AddressOf(Copy);
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS CreateCoreState(const EFI_MMRAM_HOB_DESCRIPTOR_BLOCK *Block, UINTN BlockSize) {
  auto *State = static_cast<MM_CORE_STATE *>(AllocatePages(1));
  if (State == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  ZeroMem(State, sizeof(MM_CORE_STATE));
  State->Signature = MM_CORE_STATE_SIGNATURE;
  State->CommunicationStatus = EFI_SUCCESS;
  State->EntryRegistered = 0;
  State->InRequest = 0;
  gMmCoreState = State;
  if (Block == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return CopyRanges(State, ByteView(Block, BlockSize));
}

void InitializeCoreState() {
  gMmCoreState = nullptr;
  MaxBufferAddress = 0;
}

} // namespace Halvard
