#include "fuzz/support/LastingPool.h"

#include <cstdlib>
#include <cstring>

namespace {

LastingPool *Active = nullptr;

// What the crypto allocator writes at the start of each of OpenSSL's blocks.
constexpr UINT32 CryptoBlockSignature = FourCharacterSignature("cmhd");

constexpr UINTN MaxBlock = 16u << 20;

} // namespace

EFI_MM_SYSTEM_TABLE *LastingPool::Table(EFI_MM_SYSTEM_TABLE *Core) {
  Copy = *Core;
  Copy.MmAllocatePool = Allocate;
  Copy.MmFreePool = Free;
  Active = this;
  return &Copy;
}

void LastingPool::Release() {
  for (auto [Block, Size] : Live) {
    UINT32 Signature = 0;
    if (Size >= sizeof(Signature)) {
      std::memcpy(&Signature, Block, sizeof(Signature));
    }
    if (Signature != CryptoBlockSignature) {
      std::free(Block);
    }
  }
  Live.clear();
}

EFI_STATUS LastingPool::Allocate(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // No more than the partition's whole heap could give.
  if (Size > MaxBlock) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Exactly the size asked for, so that a read past the block is caught; the
  // host heap aligns as pool does (8 bytes at least).
  VOID *Block = std::malloc(Size == 0 ? 1 : Size);
  if (Block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Active->Live.emplace(Block, Size);
  *Buffer = Block;
  return EFI_SUCCESS;
}

EFI_STATUS LastingPool::Free(VOID *Buffer) {
  // A block of this input, or one OpenSSL kept from an earlier one.
  Active->Live.erase(Buffer);
  std::free(Buffer);
  return EFI_SUCCESS;
}
