/*
 * Keeps the permission words in a flat vector indexed by page distance from the start of partition
 * memory. A change is checked in full before the first word is written, so a refused one leaves
 * the table as it was. The table touches no mapping itself: the caller has to carry the returned
 * protections to the partition.
 */
#include "platform/MemoryPermissions.h"

namespace Platform {

namespace {

Protocol::Access AccessOf(uint32_t Word) {
  return (Word & 0x3) == PERMISSION_READ_ONLY ? Protocol::Access::ReadOnly
                                              : Protocol::Access::ReadWrite;
}

} // namespace

PermissionTable::PermissionTable(const PartitionLayout &Layout)
    : Memory(Layout.Memory),
      Words(Layout.Memory.Size / PAGE_SIZE, PERMISSION_READ_WRITE | PERMISSION_EXECUTE_NEVER) {
  auto Fill = [this](const Region &R, uint32_t Word) {
    for (uint32_t Page = (R.Base - Memory.Base) / PAGE_SIZE;
         Page < (R.End() - Memory.Base) / PAGE_SIZE; ++Page)
      Words[Page] = Word;
  };
  Fill(Layout.BootInfo, PERMISSION_READ_ONLY | PERMISSION_EXECUTE_NEVER);
  Fill(Layout.Volume, PERMISSION_READ_WRITE);
}

bool PermissionTable::ValidWord(uint32_t Word) {
  const uint32_t Access = Word & 0x3;
  // Bits above bit 2 must be clear and the access must be 1 or 3, so 0x7 passes while 0x2 and 0x9
  // are refused.
  return (Word & ~0x7u) == 0 && (Access == PERMISSION_READ_WRITE || Access == PERMISSION_READ_ONLY);
}

std::optional<uint32_t> PermissionTable::Get(uint64_t Address) const {
  if (!Memory.Contains(Address, 1))
    return std::nullopt;
  return Words[(Address - Memory.Base) / PAGE_SIZE];
}

std::optional<Protocol::Protection> PermissionTable::Set(uint64_t Address, uint64_t PageCount,
                                                         uint32_t Word) {
  if (!ValidWord(Word) || !Memory.Contains(Address, 1))
    return std::nullopt;
  const uint64_t First = (Address - Memory.Base) / PAGE_SIZE;
  // Subtracting avoids the wrap that First + PageCount could suffer with a huge count; First is
  // below the size because Address was checked. In a table of 0x1400 pages, First 0x13FF leaves
  // room for one page.
  if (PageCount > Words.size() - First)
    return std::nullopt;
  for (uint64_t Page = First; Page < First + PageCount; ++Page)
    Words[Page] = Word;
  return Protocol::Protection{static_cast<uint32_t>(Memory.Base + First * PAGE_SIZE),
                              static_cast<uint32_t>(PageCount * PAGE_SIZE), AccessOf(Word)};
}

std::vector<Protocol::Protection> PermissionTable::InitialProtections() const {
  // Runs of read-only pages; the fresh mapping is read-write everywhere.
  std::vector<Protocol::Protection> Runs;
  for (uint32_t Page = 0; Page < Words.size();) {
    if (AccessOf(Words[Page]) != Protocol::Access::ReadOnly) {
      ++Page;
      continue;
    }
    // Neighbouring read-only pages merge into one protection. A new table for the default layout
    // gives a single run, 0x1000 bytes at 0x10000000.
    uint32_t End = Page;
    while (End < Words.size() && AccessOf(Words[End]) == Protocol::Access::ReadOnly)
      ++End;
    Runs.push_back(
        {Memory.Base + Page * PAGE_SIZE, (End - Page) * PAGE_SIZE, Protocol::Access::ReadOnly});
    Page = End;
  }
  return Runs;
}

} // namespace Platform
