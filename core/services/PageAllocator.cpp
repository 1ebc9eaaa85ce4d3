// Free runs of MMRAM pages: the highest-fit search, the carve, and the ordered
// insertion with merging that both MmFreePages and start-up use.
#include "base/BaseMemory.h"
#include "base/CheckedMath.h"
#include "core/services/Allocator.h"
#include "core/services/AllocatorBookkeeping.h"
#include "core/services/CoreServices.h"

namespace Halvard {

constinit LIST_ENTRY FreePageList = {};

namespace {

constexpr UINTN MAX_ALLOCATION_PAGES = 0x100000;
constexpr UINT64 MMRAM_MINIMUM_START = 0x100000;
constexpr UINT64 UNUSABLE_REGION_STATES =
    EFI_ALLOCATED | EFI_NEEDS_TESTING | EFI_NEEDS_ECC_INITIALIZATION;
static_assert(UNUSABLE_REGION_STATES == 0x70);

// Ends and sizes are 64-bit: a run may end exactly at 4 GiB.
constexpr UINT64 PagesToBytes(UINT64 Pages) {
  return Pages << EFI_PAGE_SHIFT;
}

UINT32 RunAddress(const FREE_PAGE_RUN *Run) {
  return AddressOf(Run);
}

UINT64 RunEnd(const FREE_PAGE_RUN *Run) {
  return RunAddress(Run) + PagesToBytes(PagesOf(Run));
}

// Takes the NumberOfPages pages that end at page T of Run, T being the number
// of whole pages between the run's start and MaxAddress + 1 (at most the whole
// run). The pages above T become a run of their own right after this one; the
// pages below the allocation stay in it. The caller has made sure they fit.
UINT32 CarvePages(FREE_PAGE_RUN *Run, UINT32 NumberOfPages, UINT64 MaxAddress) {
  const UINT32 RunPages = PagesOf(Run);
  const UINT64 PagesBelowLimit = (MaxAddress + 1 - RunAddress(Run)) >> EFI_PAGE_SHIFT;
  const UINT32 Top = PagesBelowLimit < RunPages ? static_cast<UINT32>(PagesBelowLimit) : RunPages;
  // Zero pages carve nothing: splitting would leave two runs touching, or, with
  // Top 0, link the run after itself.
  if (NumberOfPages == 0) {
    return RunAddress(Run) + static_cast<UINT32>(PagesToBytes(Top));
  }
  if (Top < RunPages) {
    auto *Upper = PointerAt<FREE_PAGE_RUN>(RunAddress(Run) + PagesToBytes(Top));
    SetPagesOf(Upper, RunPages - Top);
    InsertAfter(&Run->Link, &Upper->Link);
  }
  const UINT32 Remaining = Top - NumberOfPages;
  const UINT32 Memory = RunAddress(Run) + static_cast<UINT32>(PagesToBytes(Remaining));
  if (Remaining == 0) {
    Unlink(&Run->Link);
  } else {
    SetPagesOf(Run, Remaining);
  }
  return Memory;
}

// The pages at exactly Address, when one free run holds them all.
[[nodiscard]] EFI_STATUS AllocatePagesAt(UINT32 Address, UINT32 NumberOfPages) {
  if (Address % EFI_PAGE_SIZE != 0) {
    return EFI_NOT_FOUND;
  }
  for (LIST_ENTRY *Link = FreePageList.BackLink; Link != &FreePageList; Link = BackOf(Link)) {
    FREE_PAGE_RUN *Run = RunOf(Link);
    if (RunAddress(Run) > Address) {
      continue;
    }
    const UINT64 End = Address + PagesToBytes(NumberOfPages);
    if (End > RunEnd(Run)) {
      return EFI_NOT_FOUND;
    }
    (void)CarvePages(Run, NumberOfPages, End); // they start at Address
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

} // namespace

EFI_STATUS AllocateHighestPages(UINTN NumberOfPages, UINT32 MaxAddress, UINT32 *Memory) {
  const UINT64 Limit = UINT64(MaxAddress) + 1;
  for (LIST_ENTRY *Link = FreePageList.BackLink; Link != &FreePageList; Link = BackOf(Link)) {
    FREE_PAGE_RUN *Run = RunOf(Link);
    if (PagesOf(Run) >= NumberOfPages && RunAddress(Run) + PagesToBytes(NumberOfPages) <= Limit) {
      *Memory = CarvePages(Run, NumberOfPages, MaxAddress);
      return EFI_SUCCESS;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

EFI_STATUS MmAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN NumberOfPages,
                           EFI_PHYSICAL_ADDRESS *Memory) {
  if (MemoryType != EfiRuntimeServicesCode && MemoryType != EfiRuntimeServicesData) {
    return EFI_INVALID_PARAMETER;
  }
  if (NumberOfPages > MAX_ALLOCATION_PAGES) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT32 Address = 0;
  switch (Type) {
  case AllocateAnyPages:
    RETURN_IF_ERROR(AllocateHighestPages(NumberOfPages, 0xFFFFFFFFu, &Address));
    break;
  case AllocateMaxAddress:
    RETURN_IF_ERROR(AllocateHighestPages(NumberOfPages, static_cast<UINT32>(*Memory), &Address));
    break;
  case AllocateAddress:
    Address = static_cast<UINT32>(*Memory);
    RETURN_IF_ERROR(AllocatePagesAt(Address, NumberOfPages));
    break;
  default:
    return EFI_INVALID_PARAMETER;
  }
  UnpoisonMemory(PointerAt(Address), static_cast<UINTN>(PagesToBytes(NumberOfPages)));
  *Memory = Address;
  return EFI_SUCCESS;
}

EFI_STATUS AddFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN NumberOfPages) {
  const UINT32 Start = static_cast<UINT32>(Memory);
  if (Start % EFI_PAGE_SIZE != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // An empty range would leave a header in memory nobody handed over, and one
  // past 4 GiB would wrap onto low memory.
  const UINT64 End = Start + PagesToBytes(NumberOfPages);
  if (NumberOfPages == 0 || End > ADDRESS_SPACE_END) {
    return EFI_INVALID_PARAMETER;
  }

  // Before: the last run at or below Start (or the head); After: the first above it.
  LIST_ENTRY *Before = &FreePageList;
  LIST_ENTRY *After = FreePageList.ForwardLink;
  while (After != &FreePageList && RunAddress(RunOf(After)) <= Start) {
    Before = After;
    After = ForwardOf(After);
  }
  const bool HasBefore = Before != &FreePageList;
  const bool HasAfter = After != &FreePageList;
  if ((HasBefore && RunEnd(RunOf(Before)) > Start) ||
      (HasAfter && RunAddress(RunOf(After)) < End)) {
    return EFI_INVALID_PARAMETER;
  }

  PoisonMemory(PointerAt(Start), static_cast<UINTN>(PagesToBytes(NumberOfPages)));
  FREE_PAGE_RUN *Run = nullptr;
  if (HasBefore && RunEnd(RunOf(Before)) == Start) {
    Run = RunOf(Before);
    SetPagesOf(Run, PagesOf(Run) + NumberOfPages);
  } else {
    Run = PointerAt<FREE_PAGE_RUN>(Start);
    SetPagesOf(Run, NumberOfPages);
    InsertAfter(Before, &Run->Link);
  }
  if (HasAfter && RunEnd(Run) == RunAddress(RunOf(After))) {
    SetPagesOf(Run, PagesOf(Run) + PagesOf(RunOf(After)));
    Unlink(After);
  }
  return EFI_SUCCESS;
}

EFI_STATUS MmFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN NumberOfPages) {
  return AddFreePages(Memory, NumberOfPages);
}

void AddMmramRangesToAllocator(const EFI_MMRAM_DESCRIPTOR *Ranges, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_MMRAM_DESCRIPTOR Range;
    CopyMem(&Range, &Ranges[Index], sizeof(Range));
    if (Range.CpuStart < MMRAM_MINIMUM_START || (Range.RegionState & UNUSABLE_REGION_STATES) != 0) {
      continue;
    }
    UINT64 End = 0;
    if (!CheckedAdd<UINT64>(Range.CpuStart, Range.PhysicalSize, &End) || End > ADDRESS_SPACE_END) {
      continue;
    }
    const UINT64 Start = AlignUp64(Range.CpuStart, EFI_PAGE_SIZE);
    if (Start >= End) {
      continue;
    }
    const UINT64 Pages = (End - Start) >> EFI_PAGE_SHIFT;
    if (Pages != 0) {
      // A range that cannot be taken is skipped, like one too small.
      (void)AddFreePages(Start, static_cast<UINTN>(Pages));
    }
  }
}

} // namespace Halvard
