/*
 * Puts a counting layer between the crypto code and the MM pool: a copy of the core's table whose
 * two pool calls update the totals below and pass the request on. Install must come first, since
 * both wrappers reach the real pool through the table it saves. Each block is handed out 8 bytes
 * past its real start with its size kept in that gap, so a block from one table must not be freed
 * through the other. The refusal limit is applied before the core is asked.
 */
#include "tests/variable/crypto/CountingPool.h"

#include <cstdint>
#include <cstring>

namespace {

// Each block carries its size in front, so that a free knows what it returns.
constexpr UINTN PREFIX_SIZE = 8;

EFI_MM_SYSTEM_TABLE *CoreTable = nullptr;
EFI_MM_SYSTEM_TABLE Counting;
size_t LiveBlocks = 0;
size_t LiveBytes = 0;
size_t Allocated = 0;
size_t Requested = 0;
size_t OtherTypes = 0;
bool Limited = false;
size_t Allowed = 0;
size_t Refused = 0;

EFI_STATUS CountingAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  Requested++;
  if (PoolType != EfiRuntimeServicesData) {
    OtherTypes++;
  }
  if (Limited) {
    if (Allowed == 0) {
      Refused++;
      return EFI_OUT_OF_RESOURCES;
    }
    Allowed--;
  }
  if (Buffer == nullptr || Size > UINTN(-1) - PREFIX_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  VOID *Block = nullptr;
  EFI_STATUS Status = CoreTable->MmAllocatePool(PoolType, Size + PREFIX_SIZE, &Block);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  std::memcpy(Block, &Size, sizeof(Size));
  *Buffer = static_cast<uint8_t *>(Block) + PREFIX_SIZE;
  LiveBlocks++;
  LiveBytes += Size;
  Allocated++;
  return EFI_SUCCESS;
}

EFI_STATUS CountingFreePool(VOID *Buffer) {
  if (Buffer == nullptr) {
    return CoreTable->MmFreePool(Buffer);
  }
  uint8_t *Block = static_cast<uint8_t *>(Buffer) - PREFIX_SIZE;
  UINTN Size = 0;
  // The size has to be read before the free, as the block is gone afterwards. The totals drop only
  // once the core has accepted the free.
  std::memcpy(&Size, Block, sizeof(Size));
  EFI_STATUS Status = CoreTable->MmFreePool(Block);
  if (!EFI_ERROR(Status)) {
    LiveBlocks--;
    LiveBytes -= Size;
  }
  return Status;
}

} // namespace

EFI_MM_SYSTEM_TABLE *CountingPool::Install(EFI_MM_SYSTEM_TABLE *Core) {
  CoreTable = Core;
  Counting = *Core;
  Counting.MmAllocatePool = CountingAllocatePool;
  Counting.MmFreePool = CountingFreePool;
  return &Counting;
}

POOL_USAGE CountingPool::Usage() {
  return {LiveBlocks, LiveBytes};
}

size_t CountingPool::Allocations() {
  return Allocated;
}

size_t CountingPool::Requests() {
  return Requested;
}

size_t CountingPool::OtherTypeRequests() {
  return OtherTypes;
}

void CountingPool::RefuseAfter(size_t Count) {
  Limited = true;
  Allowed = Count;
  Refused = 0;
}

void CountingPool::AllowAll() {
  Limited = false;
}

size_t CountingPool::Refusals() {
  return Refused;
}
