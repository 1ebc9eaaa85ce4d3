// OpenSSL's memory. Each block is one MM pool allocation with a small header
// in front that remembers the size asked for, which a reallocation needs.
#include "base/BaseMemory.h"
#include "base/CheckedMath.h"
#include "variable/OstrelImage.h"
#include "variable/crypto/CryptoServices.h"

namespace Ostrel {

namespace {

struct CRYPTO_BLOCK_HEADER {
  UINT32 Signature;
  UINT32 Unused; // never written
  UINT32 Size;   // what the caller asked for
};
static_assert(sizeof(CRYPTO_BLOCK_HEADER) == 12);
static_assert(offsetof(CRYPTO_BLOCK_HEADER, Unused) == 4);
static_assert(offsetof(CRYPTO_BLOCK_HEADER, Size) == 8);

constexpr UINT32 CRYPTO_BLOCK_SIGNATURE = FourCharacterSignature("cmhd");

CRYPTO_BLOCK_HEADER *HeaderOf(VOID *Ptr) {
  return static_cast<CRYPTO_BLOCK_HEADER *>(Ptr) - 1;
}

} // namespace

VOID *CryptoAlloc(UINTN Size) {
  UINTN BlockSize = 0;
  if (gMmst == nullptr || !CheckedAdd<UINTN>(Size, sizeof(CRYPTO_BLOCK_HEADER), &BlockSize)) {
    return nullptr;
  }
  VOID *Block = nullptr;
  if (EFI_ERROR(gMmst->MmAllocatePool(EfiRuntimeServicesData, BlockSize, &Block))) {
    return nullptr;
  }
  auto *Header = static_cast<CRYPTO_BLOCK_HEADER *>(Block);
  Header->Signature = CRYPTO_BLOCK_SIGNATURE;
  Header->Size = Size;
  return Header + 1;
}

VOID *CryptoRealloc(VOID *Ptr, UINTN Size) {
  if (Ptr == nullptr) {
    return CryptoAlloc(Size);
  }
  if (Size == 0) {
    CryptoFree(Ptr);
    return nullptr;
  }
  VOID *Moved = CryptoAlloc(Size);
  if (Moved == nullptr) {
    return nullptr;
  }
  const UINTN OldSize = HeaderOf(Ptr)->Size;
  CopyMem(Moved, Ptr, OldSize < Size ? OldSize : Size);
  CryptoFree(Ptr);
  return Moved;
}

VOID CryptoFree(VOID *Ptr) {
  if (Ptr != nullptr) {
    (void)gMmst->MmFreePool(HeaderOf(Ptr)); // nothing to tell OpenSSL
  }
}

} // namespace Ostrel
