/*
 * Checks the page and pool allocator by its exact placement of memory, comparing addresses and
 * free lists with worked-out values. Page functions hand out and take back runs of 4 KiB pages;
 * pool functions carve blocks with an 8-byte header from those pages. The helpers read the
 * allocator's global lists into plain vectors, so a test can snapshot the state, make a call and
 * compare. The lists are shared by all tests, so each test starts from a new environment or calls
 * InitializeMemoryServices, and table-driven tests then free the whole heap again before each
 * case.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <ostream>
#include <vector>

#include "base/AsanPoison.h"
#include "core/services/Allocator.h"
#include "core/services/AllocatorBookkeeping.h"
#include "core/services/CoreServices.h"
#include "tests/support/MmCoreEnvironment.h"
#include "tests/support/TestMemory.h"

#if defined(BUILT_WITH_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

using namespace Halvard;

namespace {

constexpr UINT32 Kib4 = EFI_PAGE_SIZE;

// One free run as plain values. Runs compare by address and page count, so a whole list can be
// checked against a literal one, in list order.
struct RUN {
  UINT32 Address;
  UINT32 Pages;
  bool operator==(const RUN &) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails. No code here calls
// it by name, hence maybe_unused. std::dec is needed because std::hex stays set on the stream and
// would turn the page count into hex.
[[maybe_unused]] void PrintTo(const RUN &Run, std::ostream *Out) {
  *Out << std::hex << "{0x" << Run.Address << ", " << std::dec << Run.Pages << "}";
}

// The free runs and free blocks, read through the allocator's own accessors so
// that the poisoning stays as it was.
std::vector<RUN> FreeRuns() {
  std::vector<RUN> Runs;
  // The list is circular and its head is not part of a run, so the walk ends when a link leads
  // back to the head. An empty list gives an empty vector.
  for (LIST_ENTRY *Link = FreePageList.ForwardLink; Link != &FreePageList; Link = ForwardOf(Link)) {
    // A corrupted list may never come back to its head.
    if (Runs.size() > 0x1000) {
      ADD_FAILURE() << "the free page list does not end";
      break;
    }
    Runs.push_back({AddressOf(RunOf(Link)), PagesOf(RunOf(Link))});
  }
  return Runs;
}

struct HEADER {
  UINT32 Size;
  UINT8 Available;
};

// Takes the address of the block, not of the buffer handed to a caller. The buffer starts 8 bytes
// further on, so callers pass Buffer - 8.
HEADER HeaderOf(UINTN Block) {
  HEADER Header{};
  PeekPoolHeader(PointerAt<POOL_HEADER>(Block), &Header.Size, &Header.Available);
  return Header;
}

// Block addresses of one free list, head first; each must carry a free header of its class.
std::vector<UINT32> FreeBlocks(UINTN Class) {
  std::vector<UINT32> Blocks;
  for (LIST_ENTRY *Link = PoolFreeLists[Class].ForwardLink; Link != &PoolFreeLists[Class];
       Link = ForwardOf(Link)) {
    // The list link of a free block lies straight after its header, so stepping back over the
    // header gives the start of the block.
    const UINT32 Block = AddressOf(Link) - sizeof(POOL_HEADER);
    const HEADER Header = HeaderOf(Block);
    EXPECT_EQ(Header.Size, PoolBlockSize(Class)) << "free block 0x" << std::hex << Block;
    EXPECT_EQ(Header.Available, 1) << "free block 0x" << std::hex << Block;
    Blocks.push_back(Block);
  }
  return Blocks;
}

// Everything a refused call must leave alone: the free runs and the blocks of each pool class. The
// order inside each list counts in the comparison too, so a block taken off and put back elsewhere
// in its list shows up.
struct STATE {
  std::vector<RUN> Runs;
  std::array<std::vector<UINT32>, POOL_CLASS_COUNT> Blocks;
  bool operator==(const STATE &) const = default;
};

STATE Snapshot() {
  STATE State{FreeRuns(), {}};
  for (UINTN Class = 0; Class < POOL_CLASS_COUNT; Class++) {
    State.Blocks[Class] = FreeBlocks(Class);
  }
  return State;
}

// Returns the buffer address as a number, so tests can do arithmetic on it. A failed allocation is
// reported but does not stop the test, because the ASSERT macros cannot be used in a function that
// returns a value.
UINTN Pool(UINTN Size) {
  VOID *Buffer = nullptr;
  EXPECT_EQ(MmAllocatePool(EfiRuntimeServicesData, Size, &Buffer), EFI_SUCCESS) << Size;
  return AddressOf(Buffer);
}

// Works on a local copy of the address, so anything the allocator writes back is dropped. Tests
// that check the returned address call MmAllocatePages themselves.
EFI_STATUS PagesAt(UINT64 Address, UINTN Pages) {
  EFI_PHYSICAL_ADDRESS Memory = Address;
  return MmAllocatePages(AllocateAddress, EfiRuntimeServicesData, Pages, &Memory);
}

class AllocatorTest : public ::testing::Test {
protected:
  // The expected values below rely on this size: with 16 pages the highest one is Page(15), and
  // that is where the first small block comes from.
  static constexpr UINTN HeapPages = 16;
  MmCoreEnvironment Core{HeapPages};

  // Page(16) would be the first address past the heap; the index is not checked.
  UINT32 Page(UINT32 Index) const { return Core.Heap().Address() + Index * Kib4; }
  RUN Run(UINT32 FirstPage, UINT32 Pages) const { return {Page(FirstPage), Pages}; }

  // Free runs {1}, {5..7}, {10..15}; pages 0, 2..4 and 8..9 are handed out.
  void MakeGaps() {
    // Needs the whole heap free as one run. Taking page 0 leaves {1..15}, taking 2..4 splits that
    // into {1} and {5..15}, and taking 8..9 splits the second into {5..7} and {10..15}. A failing
    // ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(PagesAt(Page(0), 1), EFI_SUCCESS);
    ASSERT_EQ(PagesAt(Page(2), 3), EFI_SUCCESS);
    ASSERT_EQ(PagesAt(Page(8), 2), EFI_SUCCESS);
    ASSERT_EQ(FreeRuns(), (std::vector<RUN>{Run(1, 1), Run(5, 3), Run(10, 6)}));
  }
};

// ---- pool ----

TEST(AllocatorPoolSizes, EachSizeGetsItsBlockFromTheTopOfTheHeap) {
  // The block has to hold the size plus the 8-byte header. Up to 2048 bytes it is a power of two,
  // at least 64: 56 + 8 = 64 still fits the smallest, 57 + 8 = 65 needs 128. Above that it is
  // whole pages: 2041 + 8 = 2049 takes 4096, and 20000 + 8 = 20008 takes five pages, 20480. The
  // pairs sit on both sides of these limits.
  struct {
    UINTN Size;
    UINT32 BlockSize;
  } const Cases[] = {{0, 64},      {1, 64},      {56, 64},      {57, 128},    {120, 128},
                     {121, 256},   {1016, 1024}, {1017, 2048},  {2040, 2048}, {2041, 4096},
                     {4088, 4096}, {4089, 8192}, {20000, 20480}};
  for (const auto &Case : Cases) {
    // A new core for each size makes every allocation the first one. Blocks left over from the
    // case before would otherwise be used and move the address.
    MmCoreEnvironment Core(16);
    const UINTN Buffer = Pool(Case.Size);
    // Small blocks are the upper halves of halved pages, page blocks the highest fit:
    // either way the first block ends at the end of the heap.
    const UINTN HeapEnd = Core.Heap().Address() + Core.Heap().Size();
    // For size 57 the block is 128 bytes, so the buffer starts 120 bytes before the end of the
    // heap: 128 less the 8 bytes of header.
    EXPECT_EQ(Buffer, HeapEnd - Case.BlockSize + 8) << Case.Size;
    const HEADER Header = HeaderOf(Buffer - 8);
    EXPECT_EQ(Header.Size, Case.BlockSize) << Case.Size;
    EXPECT_EQ(Header.Available, 0) << Case.Size;
  }
}

TEST_F(AllocatorTest, FirstSmallBlockHalvesTheHighestPage) {
  const UINT32 P = Page(15);
  // The page is halved down to 64 bytes, and each time the lower half goes on a free list: 2048 at
  // P, 1024 at P + 2048, 512 at P + 3072, 256 at P + 3584, 128 at P + 3840 and 64 at P + 3968. The
  // last upper half, at P + 4032, is handed out. The snapshot lists them from class 0 (64 bytes)
  // to class 5 (2048).
  EXPECT_EQ(Pool(1), P + 4040);
  EXPECT_EQ(
      Snapshot(),
      (STATE{{Run(0, 15)}, {{{P + 3968}, {P + 3840}, {P + 3584}, {P + 3072}, {P + 2048}, {P}}}}));
}

TEST_F(AllocatorTest, LargerBlocksAreHalvedFromTheFreeListsBeforeANewPage) {
  const UINT32 P = Page(15);
  ASSERT_EQ(Pool(1), P + 4040);
  // 200 + 8 needs a 256-byte block, 300 + 8 one of 512 and 100 + 8 one of 128. Each of them is
  // already on its free list from the first split, so nothing is halved here.
  EXPECT_EQ(Pool(200), P + 3584 + 8);
  EXPECT_EQ(Pool(300), P + 3072 + 8);
  EXPECT_EQ(Pool(100), P + 3840 + 8);
  // Classes 1 to 3 are empty now: the next 128 comes from halving the 1024 at P + 2048.
  EXPECT_EQ(Pool(100), P + 2944 + 8);
  // The 1024 bytes at P + 2048 were halved three times. The lower halves stay free: 512 at P +
  // 2048, 256 at P + 2560 and 128 at P + 2816. The upper 128 at P + 2944 went to the caller. Page
  // 15 still served everything, so the run of 15 pages is untouched.
  EXPECT_EQ(Snapshot(),
            (STATE{{Run(0, 15)}, {{{P + 3968}, {P + 2816}, {P + 2560}, {P + 2048}, {}, {P}}}}));
}

TEST_F(AllocatorTest, FreedSmallBlocksComeBackLastInFirstOutAndAreNotMerged) {
  const UINT32 P = Page(15);
  const UINTN First = Pool(56);
  const UINTN Second = Pool(1);
  ASSERT_EQ(First, P + 4040);
  ASSERT_EQ(Second, P + 3976);
  // The order of the two frees matters: Second is freed last, so it must be at the head of the
  // list and be the first one handed out again.
  ASSERT_EQ(MmFreePool(PointerAt(First)), EFI_SUCCESS);
  ASSERT_EQ(MmFreePool(PointerAt(Second)), EFI_SUCCESS);
  // Two adjacent 64-byte blocks, not one 128-byte block.
  EXPECT_EQ(FreeBlocks(0), (std::vector<UINT32>{P + 3968, P + 4032}));
  // A merge would have put a block at P + 3968 on this list as well. Only the 128-byte block left
  // from the first split may be here.
  EXPECT_EQ(FreeBlocks(1), (std::vector<UINT32>{P + 3840}));
  EXPECT_EQ(Pool(8), Second);
  EXPECT_EQ(Pool(8), First);
}

TEST_F(AllocatorTest, PageBackedBlockGoesBackToThePages) {
  // 5000 + 8 bytes round up to two pages, 8192 bytes, taken from the top of the run: pages 14 and
  // 15. The header sits at the start of page 14. Freeing joins the pages to the run again, unlike
  // small blocks, which stay on their class list.
  const UINTN Buffer = Pool(5000);
  EXPECT_EQ(Buffer, Page(14) + 8);
  EXPECT_EQ(HeaderOf(Page(14)).Size, 8192u);
  EXPECT_EQ(FreeRuns(), (std::vector<RUN>{Run(0, 14)}));
  ASSERT_EQ(MmFreePool(PointerAt(Buffer)), EFI_SUCCESS);
  EXPECT_EQ(FreeRuns(), (std::vector<RUN>{Run(0, 16)}));
}

// ---- pages ----

TEST_F(AllocatorTest, AnyPagesTakesTheTopOfTheHighestRunThatFits) {
  // Junk in both halves shows that the value passed in does not matter for this type and that all
  // 64 bits are written on return.
  EFI_PHYSICAL_ADDRESS Memory = 0xDEAD0000DEAD0000ull;
  ASSERT_EQ(MmAllocatePages(AllocateAnyPages, EfiRuntimeServicesCode, 1, &Memory), EFI_SUCCESS);
  EXPECT_EQ(Memory, Page(15));
  EXPECT_EQ(FreeRuns(), (std::vector<RUN>{Run(0, 15)}));

  ASSERT_EQ(PagesAt(Page(10), 1), EFI_SUCCESS); // runs {0..9}, {11..14}
  // Five pages do not fit in {11..14}, so the search goes on to the lower run {0..9} and takes its
  // top, pages 5 to 9. The four pages asked for next do fit the higher run and use it up.
  ASSERT_EQ(MmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 5, &Memory), EFI_SUCCESS);
  EXPECT_EQ(Memory, Page(5));
  ASSERT_EQ(MmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 4, &Memory), EFI_SUCCESS);
  EXPECT_EQ(Memory, Page(11));
  EXPECT_EQ(FreeRuns(), (std::vector<RUN>{Run(0, 5)}));
}

TEST_F(AllocatorTest, MaxAddressTakesTheHighestPagesEndingAtOrBelowIt) {
  struct {
    // An offset from page 0, as the heap's address is known only at run time. The maximum names
    // the last byte that may be used: 8 * Kib4 - 1 is the end of page 7, so two pages land on 6
    // and 7. With 0x800 more the maximum lies inside page 8, which does not end below it, so the
    // answer is the same.
    UINT64 MaxAddressAbovePage0;
    UINTN Pages;
    UINT32 ExpectedPage;
    std::vector<RUN> Runs;
  } const Cases[] = {
      {8 * Kib4 - 1, 2, 6, {Run(0, 6), Run(8, 8)}},
      {8 * Kib4 + 0x7FF, 2, 6, {Run(0, 6), Run(8, 8)}},
      {16 * Kib4 - 1, 3, 13, {Run(0, 13)}},
      {2 * Kib4 - 1, 2, 0, {Run(2, 14)}},
      // Only the low 32 bits of the maximum count.
      {(1ull << 32) + 8 * Kib4 - 1, 2, 6, {Run(0, 6), Run(8, 8)}},
  };
  for (const auto &Case : Cases) {
    // Empties the lists and hands the whole heap back as one run, so no case sees the pages taken
    // by the one before.
    InitializeMemoryServices();
    ASSERT_EQ(MmFreePages(Page(0), HeapPages), EFI_SUCCESS);
    EFI_PHYSICAL_ADDRESS Memory = Page(0) + Case.MaxAddressAbovePage0;
    ASSERT_EQ(MmAllocatePages(AllocateMaxAddress, EfiRuntimeServicesData, Case.Pages, &Memory),
              EFI_SUCCESS)
        << Case.MaxAddressAbovePage0;
    EXPECT_EQ(Memory, Page(Case.ExpectedPage));
    EXPECT_EQ(FreeRuns(), Case.Runs) << Case.MaxAddressAbovePage0;
  }
}

TEST_F(AllocatorTest, AllocateAddressTakesExactlyThosePages) {
  struct {
    UINT32 FirstPage;
    UINTN Pages;
    std::vector<RUN> Runs;
  } const Cases[] = {
      {5, 3, {Run(0, 5), Run(8, 8)}}, // inside the run: split in three
      {0, 2, {Run(2, 14)}},
      {13, 3, {Run(0, 13)}},
      {0, 16, {}},
  };
  for (const auto &Case : Cases) {
    InitializeMemoryServices();
    ASSERT_EQ(MmFreePages(Page(0), HeapPages), EFI_SUCCESS);
    EFI_PHYSICAL_ADDRESS Memory = Page(Case.FirstPage);
    ASSERT_EQ(MmAllocatePages(AllocateAddress, EfiRuntimeServicesData, Case.Pages, &Memory),
              EFI_SUCCESS);
    EXPECT_EQ(Memory, Page(Case.FirstPage));
    // Taking 5..7 from the middle leaves 0..4 in front and 8..15 behind. Taking pages at one end
    // leaves a single run, and taking all 16 leaves an empty list rather than a run of no pages.
    EXPECT_EQ(FreeRuns(), Case.Runs) << Case.FirstPage;
  }
}

// ---- freeing pages ----

TEST_F(AllocatorTest, FreedPagesTakeTheirPlaceAndMergeWithBothNeighbours) {
  struct {
    // Pages to free out of the gaps left by MakeGaps. Page 3 touches no free run and becomes a run
    // of its own; 2..4 touch {1} and {5..7} and give 1..7; page 2 joins only the run before it and
    // page 4 only the run after it.
    UINT32 FirstPage;
    UINTN Pages;
    std::vector<RUN> Runs;
  } const Cases[] = {
      {3, 1, {Run(1, 1), Run(3, 1), Run(5, 3), Run(10, 6)}},
      {2, 3, {Run(1, 7), Run(10, 6)}}, // closes the gap: one run
      {2, 1, {Run(1, 2), Run(5, 3), Run(10, 6)}},
      {4, 1, {Run(1, 1), Run(4, 4), Run(10, 6)}},
      {8, 2, {Run(1, 1), Run(5, 11)}},
      {0, 1, {Run(0, 2), Run(5, 3), Run(10, 6)}},
  };
  for (const auto &Case : Cases) {
    InitializeMemoryServices();
    ASSERT_EQ(MmFreePages(Page(0), HeapPages), EFI_SUCCESS);
    MakeGaps();
    EXPECT_EQ(MmFreePages(Page(Case.FirstPage), Case.Pages), EFI_SUCCESS);
    EXPECT_EQ(FreeRuns(), Case.Runs) << Case.FirstPage;
  }
}

// ---- refusals: each one leaves every list as it was ----

TEST_F(AllocatorTest, RefusedCallsChangeNoList) {
  // After these two steps the free runs are {1}, {5..7} and {10..14}, since the small block took
  // page 15. The largest run is therefore five pages, and the addresses in the cases below depend
  // on this layout.
  MakeGaps();
  ASSERT_EQ(Pool(1), Page(15) + 4040); // puts a block on every free list
  const UINT32 Base = Page(0);
  struct {
    const char *What;
    // Held as a function so that the call happens in the loop, after the snapshot. A status worked
    // out while the array is built would come too early to compare the lists.
    std::function<EFI_STATUS()> Call;
    EFI_STATUS Expected;
  } const Cases[] = {
      {"memory type 4",
       [] {
         EFI_PHYSICAL_ADDRESS M = 0;
         return MmAllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &M);
       },
       EFI_INVALID_PARAMETER},
      {"allocate type 3",
       [] {
         EFI_PHYSICAL_ADDRESS M = 0;
         return MmAllocatePages(static_cast<EFI_ALLOCATE_TYPE>(3), EfiRuntimeServicesData, 1, &M);
       },
       EFI_INVALID_PARAMETER},
      {"more than 4 GiB of pages",
       [] {
         // 0x100001 pages are 4 GiB and one page. In 32 bits the byte count wraps to 0x1000, which
         // would look like a request for one page that fits.
         EFI_PHYSICAL_ADDRESS M = 0;
         return MmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 0x100001, &M);
       },
       EFI_OUT_OF_RESOURCES},
      {"no run that large",
       [] {
         EFI_PHYSICAL_ADDRESS M = 0;
         return MmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 7, &M);
       },
       EFI_OUT_OF_RESOURCES},
      {"maximum below every fit",
       [&] {
         // One byte short of the last byte of page 1. That page is the lowest free one, and page 0
         // is handed out, so nothing fits.
         EFI_PHYSICAL_ADDRESS M = Base + 2 * Kib4 - 2;
         return MmAllocatePages(AllocateMaxAddress, EfiRuntimeServicesData, 1, &M);
       },
       EFI_OUT_OF_RESOURCES},
      {"address not on a page", [&] { return PagesAt(Base + 5 * Kib4 + 8, 1); }, EFI_NOT_FOUND},
      {"address past a run's end", [&] { return PagesAt(Base + 6 * Kib4, 3); }, EFI_NOT_FOUND},
      {"address in a gap", [&] { return PagesAt(Base + 8 * Kib4, 1); }, EFI_NOT_FOUND},
      {"address below every run", [&] { return PagesAt(Base, 1); }, EFI_NOT_FOUND},
      {"address with 4 GiB of pages", [&] { return PagesAt(Base + 10 * Kib4, 0x100000); },
       EFI_NOT_FOUND},
      {"free inside a run", [&] { return MmFreePages(Base + 6 * Kib4, 1); }, EFI_INVALID_PARAMETER},
      {"free over the run after", [&] { return MmFreePages(Base + 4 * Kib4, 2); },
       EFI_INVALID_PARAMETER},
      {"free starting on a run", [&] { return MmFreePages(Base + 1 * Kib4, 2); },
       EFI_INVALID_PARAMETER},
      {"free over a whole run", [&] { return MmFreePages(Base + 4 * Kib4, 5); },
       EFI_INVALID_PARAMETER},
      {"free not on a page", [&] { return MmFreePages(Base + 8 * Kib4 + 1, 1); },
       EFI_INVALID_PARAMETER},
      {"free of no pages", [&] { return MmFreePages(Base + 8 * Kib4, 0); }, EFI_INVALID_PARAMETER},
      {"free wrapping past 4 GiB", [] { return MmFreePages(0xFFFFF000u, 2); },
       EFI_INVALID_PARAMETER},
      {"free of more than 4 GiB", [&] { return MmFreePages(Base + 8 * Kib4, 0x100001); },
       EFI_INVALID_PARAMETER},
      {"pool type 4",
       [] {
         VOID *B = nullptr;
         return MmAllocatePool(EfiBootServicesData, 8, &B);
       },
       EFI_INVALID_PARAMETER},
  };
  for (const auto &Case : Cases) {
    // Taken again for each case, so a change is reported under the name of the call that made it.
    const STATE Before = Snapshot();
    EXPECT_EQ(Case.Call(), Case.Expected) << Case.What;
    EXPECT_EQ(Snapshot(), Before) << Case.What;
  }
}

// No pages asked for: nothing is carved, wherever the search or the address
// lands (at a run's start, inside one, or at its end).
TEST_F(AllocatorTest, ZeroPagesChangeNoRun) {
  struct {
    const char *What;
    // The address is fixed only for AllocateAddress. Page(8) is the address just past {5..7}, in a
    // gap where a request for one page fails, but asking for none there succeeds.
    EFI_ALLOCATE_TYPE Type;
    UINT64 Memory;
  } const Cases[] = {
      {"any pages", AllocateAnyPages, 0},
      {"maximum just below a run", AllocateMaxAddress, Page(10) - 1},
      {"maximum inside a run", AllocateMaxAddress, Page(12) + 5},
      {"address at a run's start", AllocateAddress, Page(10)},
      {"address inside a run", AllocateAddress, Page(12)},
      {"address at a run's end", AllocateAddress, Page(8)},
  };
  for (const auto &Case : Cases) {
    InitializeMemoryServices();
    ASSERT_EQ(MmFreePages(Page(0), HeapPages), EFI_SUCCESS);
    MakeGaps(); // free runs {1}, {5..7}, {10..15}
    EFI_PHYSICAL_ADDRESS Memory = Case.Memory;
    EXPECT_EQ(MmAllocatePages(Case.Type, EfiRuntimeServicesData, 0, &Memory), EFI_SUCCESS)
        << Case.What;
    // The address returned for the other two types is left unchecked; only the success and the
    // unchanged runs count for them.
    if (Case.Type == AllocateAddress) {
      EXPECT_EQ(Memory, Case.Memory) << Case.What;
    }
    EXPECT_EQ(FreeRuns(), (std::vector<RUN>{Run(1, 1), Run(5, 3), Run(10, 6)})) << Case.What;
  }
}

TEST_F(AllocatorTest, PoolSizesThatWouldWrapAreRefused) {
  ASSERT_EQ(Pool(1), Page(15) + 4040);
  const STATE Before = Snapshot();
  // The first two sizes wrap when the 8-byte header is added: 0xFFFFFFF8 + 8 is 0. The others
  // survive that and wrap in the rounding: 0xFFFFFFB9 + 8 = 0xFFFFFFC1, and the next multiple of
  // 64 is already 4 GiB. A wrapped size would look like a tiny request.
  for (UINTN Size : {0xFFFFFFFFu, 0xFFFFFFF8u, 0xFFFFFFB9u, 0xFFFFF000u}) {
    VOID *Buffer = nullptr;
    EXPECT_EQ(MmAllocatePool(EfiRuntimeServicesData, Size, &Buffer), EFI_OUT_OF_RESOURCES) << Size;
    EXPECT_EQ(Snapshot(), Before) << Size;
  }
}

TEST_F(AllocatorTest, PoolOutOfPagesChangesNoList) {
  ASSERT_EQ(Pool(1), Page(15) + 4040);
  // Takes every page still free, so from here on the pool can use only what is left of page 15.
  ASSERT_EQ(PagesAt(Page(0), 15), EFI_SUCCESS);
  EXPECT_EQ(Pool(2040), Page(15) + 8); // the last 2048-byte block
  const STATE Before = Snapshot();
  VOID *Buffer = nullptr;
  // The smaller blocks of page 15 are still free but cannot serve 2048 bytes, and no page is left
  // to split. The failed search must not halve or move any of them.
  EXPECT_EQ(MmAllocatePool(EfiRuntimeServicesData, 2040, &Buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(MmAllocatePool(EfiRuntimeServicesData, 5000, &Buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Snapshot(), Before);
}

TEST_F(AllocatorTest, FreePoolRefusesWhatItDidNotHandOut) {
  const UINTN Small = Pool(100);  // 128-byte block
  const UINTN Paged = Pool(5000); // two pages
  ASSERT_EQ(MmFreePool(PointerAt(Small)), EFI_SUCCESS);
  ASSERT_EQ(MmFreePool(PointerAt(Paged)), EFI_SUCCESS);
  const UINTN Live = Pool(1);

  // Headers that are not ours, in memory the allocator never saw.
  TestMemory Foreign(2 * Kib4);
  // Writes a header of the allocator's layout, the size in bytes 0 to 3 and the Available byte at
  // 4, and returns the buffer address 8 bytes on, as a caller would hold it. Most cases reuse
  // offset 0, so each must be written just before its own call.
  auto Forge = [&](UINTN Offset, UINT32 Size, UINT8 Available) {
    std::memcpy(Foreign.Bytes() + Offset, &Size, 4);
    Foreign.Bytes()[Offset + 4] = Available;
    return PointerAt(Foreign.Address() + Offset + 8);
  };
  struct {
    const char *What;
    std::function<VOID *()> Buffer;
  } const Cases[] = {
      {"NULL", [] { return nullptr; }},
      {"an address below the header size", [] { return PointerAt(4); }},
      {"a buffer that is not at a block start", [&] { return PointerAt(Live + 8); }},
      {"a small block freed twice", [&] { return PointerAt(Small); }},
      {"a page block freed twice", [&] { return PointerAt(Paged); }},
      {"a size of no class", [&] { return Forge(0, 100, 0); }},
      {"a 128-byte block not on 128", [&] { return Forge(64, 128, 0); }},
      {"a page block not on a page", [&] { return Forge(2048, 8192, 0); }},
      {"a size of 0", [&] { return Forge(0, 0, 0); }},
      {"a size between 2048 and a page multiple", [&] { return Forge(0, 6000, 0); }},
      {"an Available byte of 2", [&] { return Forge(0, 64, 2); }},
      {"an Available byte of 1", [&] { return Forge(0, 4096, 1); }},
  };
  for (const auto &Case : Cases) {
    // Runs the case's function first, which writes the forged header, and only then takes the
    // snapshot and frees.
    VOID *Buffer = Case.Buffer();
    const STATE Before = Snapshot();
    EXPECT_EQ(MmFreePool(Buffer), EFI_INVALID_PARAMETER) << Case.What;
    EXPECT_EQ(Snapshot(), Before) << Case.What;
  }
  // Looking at a foreign header leaves it readable (under ASan this read would trap otherwise).
  EXPECT_EQ(Foreign.Bytes()[4], 1);
  // The live block must still be accepted after all the refusals. The check before this one reads
  // the Available byte written by the last forged case, so a case added at the end of the table
  // may change the value expected there.
  EXPECT_EQ(MmFreePool(PointerAt(Live)), EFI_SUCCESS);
}

// ---- start-up hand-over ----

TEST(AllocatorHandOver, GivesOnlyFreeRangesAboveOneMibInWholePages) {
  TestMemory Mmram(16 * Kib4);
  const UINT64 Base = Mmram.Address();
  // The hand-over leaves out memory below 1 MiB, so test memory at a low address would make the
  // expected runs wrong.
  ASSERT_GE(Base, 0x100000u);
  InitializeMemoryServices();
  // Ranges in use, untested or waiting for ECC set-up are skipped; the open, closed and locked
  // bits do not keep a range out. Range 4 covers bytes from 0x123 into page 4 to 0x800 into page
  // 8, and only pages 5, 6 and 7 lie wholly inside it.
  const EFI_MMRAM_DESCRIPTOR Ranges[6] = {
      {0x1000, 0x1000, 0x10000, EFI_CACHEABLE},            // below 1 MiB
      {Base, Base, Kib4, EFI_CACHEABLE | EFI_ALLOCATED},   // in use
      {Base + Kib4, Base + Kib4, Kib4, EFI_NEEDS_TESTING}, // untested
      {Base + 2 * Kib4, Base + 2 * Kib4, Kib4, EFI_NEEDS_ECC_INITIALIZATION},
      {Base + 4 * Kib4 + 0x123, Base + 4 * Kib4 + 0x123, 4 * Kib4 - 0x123 + 0x800, EFI_CACHEABLE},
      {Base + 10 * Kib4, Base + 10 * Kib4, 6 * Kib4,
       EFI_MMRAM_OPEN | EFI_MMRAM_CLOSED | EFI_MMRAM_LOCKED | EFI_CACHEABLE},
  };
  AddMmramRangesToAllocator(Ranges, 6);
  const UINT32 Low = static_cast<UINT32>(Base);
  // Range 4 starts on page 5 once rounded up and ends half-way into page 8.
  EXPECT_EQ(FreeRuns(), (std::vector<RUN>{{Low + 5 * Kib4, 3}, {Low + 10 * Kib4, 6}}));
}

TEST(AllocatorHandOver, SkipsRangesThatAreTooSmallOrOutOfReach) {
  TestMemory Mmram(4 * Kib4);
  const UINT64 Base = Mmram.Address();
  InitializeMemoryServices();
  // The first range ends 0x1801 bytes above Base, so start and end both round to Base + 0x1000.
  // The second rounds to an end below its start, where an unsigned subtraction would give a huge
  // page count. The low 32 bits of the last range's address equal Base, so cutting the address
  // short would make it look usable.
  const EFI_MMRAM_DESCRIPTOR Ranges[] = {
      {Base + 1, Base + 1, Kib4 + 0x800, 0},               // no whole page once rounded up
      {Base + 8, Base + 8, 4, 0},                          // ends before its rounded start
      {Base, Base, 0x100000000ull, 0},                     // runs past 4 GiB
      {Base, Base, ~0ull, 0},                              // end wraps
      {Base | (1ull << 32), Base | (1ull << 32), Kib4, 0}, // above 4 GiB
  };
  AddMmramRangesToAllocator(Ranges, sizeof(Ranges) / sizeof(Ranges[0]));
  EXPECT_EQ(FreeRuns(), std::vector<RUN>{});
}

// ---- conveniences ----

struct RECORDED {
  // Kept outside the test because the table's slots are plain function pointers: a lambda converts
  // to one only if it captures nothing.
  std::vector<EFI_MEMORY_TYPE> PoolTypes;
  std::vector<std::array<UINTN, 3>> PageCalls; // type, memory type, count
  std::vector<VOID *> Freed;
} Recorded;

TEST_F(AllocatorTest, ConveniencesGoThroughTheSystemTable) {
  Recorded = {};
  // A copy of the table, so the recording functions replace slots here and not in the core's own
  // table.
  EFI_MM_SYSTEM_TABLE Table = gMmCoreMmst;
  Table.MmAllocatePool = [](EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
    Recorded.PoolTypes.push_back(Type);
    return MmAllocatePool(Type, Size, Buffer);
  };
  Table.MmAllocatePages = [](EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                             EFI_PHYSICAL_ADDRESS *Memory) {
    Recorded.PageCalls.push_back({Type, MemoryType, Pages});
    return MmAllocatePages(Type, MemoryType, Pages, Memory);
  };
  Table.MmFreePool = [](VOID *Buffer) {
    Recorded.Freed.push_back(Buffer);
    return MmFreePool(Buffer);
  };
  gMmst = &Table;

  auto *Dirty = static_cast<UINT8 *>(AllocatePool(100));
  ASSERT_NE(Dirty, nullptr);
  // Fills the block with a known pattern, so that zeros found later must come from
  // AllocateZeroPool and not from memory that was clear all along.
  std::memset(Dirty, 0xAA, 100);
  FreePool(Dirty);
  // The same block again (last in, first out), cleared for its 100 bytes.
  auto *Zeroed = static_cast<UINT8 *>(AllocateZeroPool(100));
  ASSERT_EQ(Zeroed, Dirty);
  EXPECT_EQ(std::vector<UINT8>(Zeroed, Zeroed + 100), std::vector<UINT8>(100, 0));
  EXPECT_EQ(AllocatePool(0xFFFFFFFFu), nullptr);
  EXPECT_EQ(AllocateZeroPool(0xFFFFFFFFu), nullptr);

  EXPECT_EQ(AllocatePages(0), nullptr);
  // Page 15 was split for the pool, so the highest two free pages are 13 and 14. That leaves 13
  // pages, one fewer than the next request asks for.
  EXPECT_EQ(AllocatePages(2), PointerAt(Page(13)));
  EXPECT_EQ(AllocatePages(14), nullptr);

  // Four calls: two that succeeded and two that were refused, as the type is noted before the
  // allocator answers. AllocatePages(0) is missing from the page calls below, so it returned
  // without using the table.
  EXPECT_EQ(Recorded.PoolTypes, std::vector<EFI_MEMORY_TYPE>(4, EfiRuntimeServicesData));
  EXPECT_EQ(Recorded.Freed, std::vector<VOID *>{Dirty});
  EXPECT_EQ(Recorded.PageCalls,
            (std::vector<std::array<UINTN, 3>>{{AllocateAnyPages, EfiRuntimeServicesData, 2},
                                               {AllocateAnyPages, EfiRuntimeServicesData, 14}}));
}

// ---- AddressSanitizer ----

// Only where AddressSanitizer is built in; the sanitizer build always has it
// (base/AsanPoison.h refuses to compile one that does not).
#if defined(BUILT_WITH_ADDRESS_SANITIZER)
TEST_F(AllocatorTest, PoisonsEverythingThatIsNotHandedOut) {
  auto Poisoned = [](UINTN Address) { return __asan_address_is_poisoned(PointerAt(Address)) != 0; };
  auto AllPoisoned = [&](UINTN Address, UINTN Length) {
    // Tests every byte, since __asan_region_is_poisoned tells only whether some byte of a region
    // is poisoned, not whether all are.
    for (UINTN Offset = 0; Offset < Length; Offset++) {
      if (!Poisoned(Address + Offset)) {
        return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(AllPoisoned(Page(0), HeapPages * Kib4)); // the free run, header included

  // 20 + 8 bytes take a 64-byte block. The caller may touch offsets 0 to 19; offsets 20 to 55 are
  // slack, 55 being the block's last byte.
  const UINTN Small = Pool(20);
  EXPECT_FALSE(Poisoned(Small) || Poisoned(Small + 19));
  EXPECT_TRUE(Poisoned(Small + 20)); // slack up to the block's end
  EXPECT_TRUE(Poisoned(Small + 55));
  EXPECT_TRUE(Poisoned(Small - 8));      // its header
  EXPECT_TRUE(Poisoned(Small - 64 + 8)); // the free 64-byte block below it

  const UINTN Paged = Pool(5000);
  EXPECT_EQ(__asan_region_is_poisoned(PointerAt(Paged), 5000), nullptr);
  EXPECT_TRUE(Poisoned(Paged - 8) && Poisoned(Paged + 5000) && Poisoned(Paged + 8191 - 8));

  VOID *Pages = AllocatePages(2);
  EXPECT_EQ(__asan_region_is_poisoned(Pages, 2 * Kib4), nullptr);

  ASSERT_EQ(MmFreePool(PointerAt(Small)), EFI_SUCCESS);
  ASSERT_EQ(MmFreePool(PointerAt(Paged)), EFI_SUCCESS);
  // Freeing must poison the whole block again, from the header on, including the bytes the caller
  // could use.
  EXPECT_TRUE(AllPoisoned(Small - 8, 64));
  EXPECT_TRUE(AllPoisoned(Paged - 8, 2 * Kib4));

  const UINTN Overflowed = Pool(20);
  // Offset 20 is still inside the 64-byte block, so only the poisoning can catch this write.
  // volatile keeps the compiler from dropping the store, and the death test runs it in a child
  // process.
  EXPECT_DEATH(PointerAt<volatile UINT8>(Overflowed)[20] = 1, "use-after-poison");
}
#endif

} // namespace
