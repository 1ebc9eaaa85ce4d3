// MM pool: small blocks halved from pages onto six LIFO lists, and page-backed
// blocks for anything larger than 2048 bytes with its header.
#include "base/CheckedMath.h"
#include "core/services/Allocator.h"
#include "core/services/AllocatorBookkeeping.h"
#include "core/services/CoreServices.h"

namespace Halvard {

constinit LIST_ENTRY PoolFreeLists[POOL_CLASS_COUNT] = {};

namespace {

bool IsPoolType(EFI_MEMORY_TYPE PoolType) {
  return PoolType == EfiRuntimeServicesCode || PoolType == EfiRuntimeServicesData;
}

// The class of a small request: the smallest n with (Size + 8) <= 64 << n.
UINTN SizeClassOf(UINTN Size) {
  const UINTN Units = (Size + sizeof(POOL_HEADER) + MIN_POOL_BLOCK_SIZE - 1) / MIN_POOL_BLOCK_SIZE;
  UINTN Class = 0;
  while ((UINTN(1) << Class) < Units) {
    Class++;
  }
  return Class;
}

UINTN ClassOfBlockSize(UINT32 Size) {
  return static_cast<UINTN>(__builtin_ctz(Size) - __builtin_ctz(MIN_POOL_BLOCK_SIZE));
}

bool IsSmallBlockSize(UINT32 Size) {
  return Size >= MIN_POOL_BLOCK_SIZE && Size <= MAX_POOL_BLOCK_SIZE && (Size & (Size - 1)) == 0;
}

// A header we wrote for a block that is handed out; see Allocator.h.
bool IsAllocatedBlock(UINTN Block, UINT32 Size, UINT8 Available) {
  if (Available != 0) {
    return false;
  }
  if (IsSmallBlockSize(Size)) {
    return Block % Size == 0;
  }
  return Size != 0 && Size % EFI_PAGE_SIZE == 0 && Block % EFI_PAGE_SIZE == 0;
}

// The block is already poisoned whole; its header and link are written inside.
void PushFreeBlock(UINTN Class, UINTN Block) {
  auto *Free = PointerAt<FREE_POOL_BLOCK>(Block);
  WritePoolHeader(&Free->Header, PoolBlockSize(Class), 1);
  InsertAfter(&PoolFreeLists[Class], &Free->Link);
}

UINTN TakeFirstBlock(UINTN Class) {
  LIST_ENTRY *Link = PoolFreeLists[Class].ForwardLink;
  Unlink(Link);
  return AddressOf(RECORD_OF(Link, FREE_POOL_BLOCK, Link));
}

// A block of class Class: the first free one of the smallest class at or above
// it (a fresh page past the largest), halved down to Class. Each lower half
// goes on its free list; the upper half is split on. Nothing changes unless a
// block is found.
[[nodiscard]] EFI_STATUS AllocatePoolBlock(UINTN Class, POOL_HEADER **Header) {
  UINTN Source = Class;
  while (Source < POOL_CLASS_COUNT && IsListEmpty(&PoolFreeLists[Source])) {
    Source++;
  }
  UINTN Block = 0;
  if (Source == POOL_CLASS_COUNT) {
    UINT32 Page = 0;
    if (EFI_ERROR(AllocateHighestPages(1, 0xFFFFFFFFu, &Page))) {
      return EFI_OUT_OF_RESOURCES;
    }
    Block = Page;
  } else {
    Block = TakeFirstBlock(Source);
  }
  while (Source > Class) {
    Source--;
    PushFreeBlock(Source, Block);
    Block += PoolBlockSize(Source);
  }
  *Header = PointerAt<POOL_HEADER>(Block);
  WritePoolHeader(*Header, PoolBlockSize(Class), 0);
  return EFI_SUCCESS;
}

// Whole pages for a request with its header beyond the largest small block.
[[nodiscard]] EFI_STATUS AllocatePageBackedBlock(EFI_MEMORY_TYPE PoolType, UINTN Size,
                                                 POOL_HEADER **Header) {
  // Size + 8 fits (checked by the caller); rounding it up to pages must too.
  UINTN RoundedUp = 0;
  if (!CheckedAdd<UINTN>(Size + sizeof(POOL_HEADER), EFI_PAGE_SIZE - 1, &RoundedUp)) {
    return EFI_OUT_OF_RESOURCES;
  }
  const UINTN Pages = RoundedUp / EFI_PAGE_SIZE;
  EFI_PHYSICAL_ADDRESS Memory = 0;
  RETURN_IF_ERROR(MmAllocatePages(AllocateAnyPages, PoolType, Pages, &Memory));
  const UINTN BlockSize = Pages * EFI_PAGE_SIZE;
  *Header = PointerAt<POOL_HEADER>(Memory);
  WritePoolHeader(*Header, BlockSize, 0);
  // The pages came open whole; the slack after the caller's bytes is not theirs.
  PoisonMemory(reinterpret_cast<UINT8 *>(*Header + 1) + Size,
               BlockSize - sizeof(POOL_HEADER) - Size);
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS MmAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  if (!IsPoolType(PoolType)) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN BlockBytes = 0;
  if (!CheckedAdd<UINTN>(Size, sizeof(POOL_HEADER), &BlockBytes)) {
    return EFI_OUT_OF_RESOURCES;
  }
  POOL_HEADER *Header = nullptr;
  if (BlockBytes > MAX_POOL_BLOCK_SIZE) {
    RETURN_IF_ERROR(AllocatePageBackedBlock(PoolType, Size, &Header));
  } else {
    RETURN_IF_ERROR(AllocatePoolBlock(SizeClassOf(Size), &Header));
  }
  UnpoisonMemory(Header + 1, Size);
  *Buffer = Header + 1;
  return EFI_SUCCESS;
}

EFI_STATUS MmFreePool(VOID *Buffer) {
  const UINTN Address = AddressOf(Buffer);
  if (Buffer == nullptr || Address < sizeof(POOL_HEADER)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN Block = Address - sizeof(POOL_HEADER);
  // Every block starts on at least 64 bytes; only then is the header read.
  if (Block % MIN_POOL_BLOCK_SIZE != 0) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Header = PointerAt<POOL_HEADER>(Block);
  UINT32 Size = 0;
  UINT8 Available = 0;
  PeekPoolHeader(Header, &Size, &Available);
  if (!IsAllocatedBlock(Block, Size, Available)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Size > MAX_POOL_BLOCK_SIZE) {
    return MmFreePages(Block, Size / EFI_PAGE_SIZE);
  }
  PoisonMemory(Header, Size);
  PushFreeBlock(ClassOfBlockSize(Size), Block);
  return EFI_SUCCESS;
}

} // namespace Halvard
