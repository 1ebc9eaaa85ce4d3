// The MMRAM page and pool allocator: every allocation of the partition after
// start-up comes from the 4 KiB pages handed over here.
//
// What it guarantees:
//  - Pages: free runs are kept in ascending address order, never touching.
//    A search takes the highest fit; freeing merges with both neighbours and
//    refuses a range that overlaps a free run or wraps past 4 GiB.
//  - Pool: blocks of 64 << n bytes (n = 0..5) split from pages, kept on six
//    LIFO lists and never merged again; larger requests get whole pages. Every
//    buffer follows an 8-byte header (Size, Available).
//  - Nothing is ever cleared; a failed call changes no list.
//  - The bookkeeping lives in the free memory itself. Only the allocator writes
//    it; a caller owns exactly the bytes it asked for. MmFreePool reads the
//    8 bytes in front of the buffer it is given, and takes them as ours only
//    when they look like a header we wrote: Available exactly 0 (so a block
//    that is still free is refused), Size 64..2048 and a power of two with the
//    block on a multiple of Size (small blocks come from halving a page), or a
//    non-zero multiple of 4096 with the block on a page. The check reads
//    nothing beyond those 8 bytes; it cannot see a buffer freed twice after its
//    block was handed out again.
//  - Under AddressSanitizer, everything not handed out is poisoned: free runs,
//    free blocks and their headers, the header of an allocated block and the
//    slack between the size asked for and the block size. A page allocation is
//    open whole; a pool buffer is open for exactly its Size bytes.
//
// Single-threaded; no service may run before start-up has handed memory over.
//
// The services (declared in CoreServices.h) return:
//  MmAllocatePages  EFI_SUCCESS; EFI_INVALID_PARAMETER for a memory type other
//                   than 5 or 6 or an unknown allocation type;
//                   EFI_OUT_OF_RESOURCES for more than 0x100000 pages or no fit
//                   (AllocateAnyPages, AllocateMaxAddress); EFI_NOT_FOUND when
//                   the AllocateAddress pages are not on a page or not wholly
//                   inside one free run. A count of 0 carves nothing.
//  MmFreePages      as AddFreePages below.
//  MmAllocatePool   EFI_SUCCESS; EFI_INVALID_PARAMETER for a pool type other than
//                   5 or 6; EFI_OUT_OF_RESOURCES when no memory is left or the
//                   block for Size would not fit in 32 bits.
//  MmFreePool       EFI_SUCCESS; EFI_INVALID_PARAMETER for NULL or a buffer
//                   whose header is not one of ours (above); for a page-backed
//                   block, what MmFreePages returns.
#pragma once

#include "Hob.h"
#include "MmSystemTable.h"

namespace Halvard {

// Inserts the NumberOfPages pages at the low 32 bits of Memory into the free
// runs, merging with the run that ends at Memory and then the one that starts
// where they end. Nothing checks that the pages were ever allocated.
//   EFI_SUCCESS
//   EFI_INVALID_PARAMETER  Memory not a multiple of 4096, no pages, a range that
//                          runs past 4 GiB, or one that overlaps a free run;
//                          nothing changes.
[[nodiscard]] EFI_STATUS AddFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN NumberOfPages);

// Start-up hand-over: gives the allocator every range at or above 1 MiB whose
// RegionState carries none of EFI_ALLOCATED, EFI_NEEDS_TESTING and
// EFI_NEEDS_ECC_INITIALIZATION, from its CpuStart rounded up to a page to its
// end, in whole pages. Ranges that reach past 4 GiB are skipped, and so are
// ranges the allocator refuses.
void AddMmramRangesToAllocator(const EFI_MMRAM_DESCRIPTOR *Ranges, UINTN Count);

// Conveniences for the core's own code, through gMmst like any driver's call.
// Pool is EfiRuntimeServicesData; pages are AllocateAnyPages of that type.
// Each returns NULL on failure; AllocatePages also for a count of 0.
VOID *AllocatePool(UINTN Size);
VOID *AllocateZeroPool(UINTN Size);
VOID *AllocatePages(UINTN Pages);
VOID FreePool(VOID *Buffer);

} // namespace Halvard
