// The allocator's bookkeeping, private to the page and pool allocators (and
// their tests): the headers kept inside free memory itself, the list heads, and
// the page search that the pool shares with the page services.
//
// Everything the allocator has not handed out is poisoned for AddressSanitizer,
// its own headers included. Each access below opens exactly the bytes it
// touches and closes them again, so a stray write from anyone else into free
// memory is caught. The list heads are ordinary globals and are never poisoned.
// Every field opened on its own starts on an 8-byte boundary: poisoning works
// in 8-byte granules and could not close a field that began inside one.
#pragma once

#include "EfiStatus.h"
#include "MmSystemTable.h"
#include "base/AsanPoison.h"
#include "base/LinkedList.h"

namespace Halvard {

// The first bytes of every free run of pages; the run's address is its own.
struct FREE_PAGE_RUN {
  LIST_ENTRY Link;
  UINT32 NumberOfPages;
};
static_assert(offsetof(FREE_PAGE_RUN, Link) == 0 && offsetof(FREE_PAGE_RUN, NumberOfPages) == 8);
static_assert(sizeof(FREE_PAGE_RUN) == 12);

// In front of every pool buffer.
struct POOL_HEADER {
  UINT32 Size;     // block size: 64..2048 for a small block, pages x 4096 otherwise
  UINT8 Available; // 1 while on a free list
  UINT8 Unused[3]; // never written
};
static_assert(sizeof(POOL_HEADER) == 8);
static_assert(offsetof(POOL_HEADER, Size) == 0 && offsetof(POOL_HEADER, Available) == 4);

// A small block on a free list: its link lives in the first bytes of the buffer.
struct FREE_POOL_BLOCK {
  POOL_HEADER Header;
  LIST_ENTRY Link;
};
static_assert(offsetof(FREE_POOL_BLOCK, Link) == sizeof(POOL_HEADER));

inline constexpr UINTN POOL_CLASS_COUNT = 6;
inline constexpr UINT32 MIN_POOL_BLOCK_SIZE = 64;
inline constexpr UINT32 MAX_POOL_BLOCK_SIZE = MIN_POOL_BLOCK_SIZE << (POOL_CLASS_COUNT - 1);
static_assert(MAX_POOL_BLOCK_SIZE == 2048);

constexpr UINT32 PoolBlockSize(UINTN Class) {
  return MIN_POOL_BLOCK_SIZE << Class;
}

// Free runs in ascending address order, none touching another.
extern LIST_ENTRY FreePageList;
// Free small blocks of 64 << index bytes, most recently freed first.
extern LIST_ENTRY PoolFreeLists[POOL_CLASS_COUNT];

inline bool IsListHead(const LIST_ENTRY *Link) {
  const UINTN Address = AddressOf(Link);
  return Link == &FreePageList || (Address >= AddressOf(&PoolFreeLists[0]) &&
                                   Address < AddressOf(&PoolFreeLists[POOL_CLASS_COUNT]));
}

// Opens a list node's links for as long as it lives. A head needs no opening.
class OpenLink {
public:
  explicit OpenLink(LIST_ENTRY *Link) : Node(IsListHead(Link) ? nullptr : Link) {
    if (Node != nullptr) {
      UnpoisonMemory(Node, sizeof(LIST_ENTRY));
    }
  }
  ~OpenLink() {
    if (Node != nullptr) {
      PoisonMemory(Node, sizeof(LIST_ENTRY));
    }
  }
  OpenLink(const OpenLink &) = delete;
  OpenLink &operator=(const OpenLink &) = delete;

private:
  LIST_ENTRY *Node;
};

inline LIST_ENTRY *ForwardOf(LIST_ENTRY *Link) {
  OpenLink Open(Link);
  return Link->ForwardLink;
}

inline LIST_ENTRY *BackOf(LIST_ENTRY *Link) {
  OpenLink Open(Link);
  return Link->BackLink;
}

// Links Entry in right after Position. All three nodes are opened before any
// is closed, so it does not matter when two of them are the same head.
inline void InsertAfter(LIST_ENTRY *Position, LIST_ENTRY *Entry) {
  OpenLink OpenPosition(Position);
  OpenLink OpenNext(Position->ForwardLink);
  OpenLink OpenEntry(Entry);
  InsertHeadList(Position, Entry);
}

inline void Unlink(LIST_ENTRY *Entry) {
  OpenLink OpenEntry(Entry);
  OpenLink OpenBefore(Entry->BackLink);
  OpenLink OpenAfter(Entry->ForwardLink);
  RemoveEntryList(Entry);
}

inline FREE_PAGE_RUN *RunOf(LIST_ENTRY *Link) {
  return RECORD_OF(Link, FREE_PAGE_RUN, Link);
}

inline UINT32 PagesOf(const FREE_PAGE_RUN *Run) {
  UnpoisonMemory(&Run->NumberOfPages, sizeof(Run->NumberOfPages));
  const UINT32 Pages = Run->NumberOfPages;
  PoisonMemory(&Run->NumberOfPages, sizeof(Run->NumberOfPages));
  return Pages;
}

inline void SetPagesOf(FREE_PAGE_RUN *Run, UINT32 Pages) {
  UnpoisonMemory(&Run->NumberOfPages, sizeof(Run->NumberOfPages));
  Run->NumberOfPages = Pages;
  PoisonMemory(&Run->NumberOfPages, sizeof(Run->NumberOfPages));
}

// Writes Size and Available; the three bytes after them are left as they were.
inline void WritePoolHeader(POOL_HEADER *Header, UINT32 Size, UINT8 Available) {
  UnpoisonMemory(Header, sizeof(POOL_HEADER));
  Header->Size = Size;
  Header->Available = Available;
  PoisonMemory(Header, sizeof(POOL_HEADER));
}

// Reads the header in front of a buffer that may not be ours without looking
// at or changing its poisoning, so a foreign buffer's surroundings stay as they
// were. Header must be 4-byte aligned.
__attribute__((no_sanitize_address)) inline void PeekPoolHeader(const POOL_HEADER *Header,
                                                                UINT32 *Size, UINT8 *Available) {
  *Size = *reinterpret_cast<const volatile UINT32 *>(&Header->Size);
  *Available = *reinterpret_cast<const volatile UINT8 *>(&Header->Available);
}

// Carves NumberOfPages pages from the highest free run that holds them with
// their last byte at or below MaxAddress. The pages stay poisoned.
// EFI_OUT_OF_RESOURCES when no run fits.
[[nodiscard]] EFI_STATUS AllocateHighestPages(UINTN NumberOfPages, UINT32 MaxAddress,
                                              UINT32 *Memory);

} // namespace Halvard
